/*
 * Speaks the client side of an SMTP conversation over one non-blocking socket that can be switched
 * to TLS. Client::Dial connects, hands the descriptor to a Conn with one fixed deadline, and reads
 * the greeting. After that, commands go through cmd, which writes a line and has readReply
 * assemble the answer from the lines Conn buffers. The extension list from EHLO is shared state:
 * Mail reads it to choose its parameters, Authenticate passes on the listed mechanisms, and
 * StartTLS asks for it afresh. The order matters: hello comes before other commands, Mail before
 * Rcpt, and Rcpt before Data.
 */
#include "platform/smtp/smtp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/compiler/warnings.h"
#include "platform/encoding/encoding.h"
#include "platform/sched/blocking.h"
#include "platform/text/text.h"

namespace kestrune::platform::smtp {

const errors::Error ErrTimeout = errors::New("i/o timeout");
const errors::Error ErrUnencryptedConnection = errors::New("unencrypted connection");
const errors::Error ErrWrongHostName = errors::New("wrong host name");

namespace {

using Clock = std::chrono::steady_clock;

// A reply longer than this is not a reply.
constexpr size_t kMaxReplyBytes = 64 * 1024;

std::string sysError(std::string_view op, int err) { return std::string(op) + ": " + std::strerror(err); }

// Takes the oldest entry of OpenSSL's per-thread error queue and drops the rest. Leftover entries
// would mislead a later SSL_get_error, which looks at that queue to classify a result.
std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct SplitAddr {
  std::string host;
  std::string port;
};

// Splits at the colon before the port. "[::1]:25" has its bracket at index 4, so the host is the 3
// characters from index 1, "::1", and the port starts at index 6, "25". Without brackets exactly
// one colon is allowed, so "::1" is refused rather than cut at its last colon. An empty host or
// port passes through unchanged.
SplitAddr splitHostPort(const std::string& addr) {
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      throw errors::New("address " + addr + ": missing port in address");
    }
    return {addr.substr(1, close - 1), addr.substr(close + 2)};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) throw errors::New("address " + addr + ": missing port in address");
  if (addr.find(':') != colon) throw errors::New("address " + addr + ": too many colons in address");
  return {addr.substr(0, colon), addr.substr(colon + 1)};
}

}  // namespace

// The code is padded to three digits, so a reply "042 x", held as the number 42, prints as it was
// received.
std::string ProtocolError::Message() const {
  char code[8];
  std::snprintf(code, sizeof code, "%03d", Code);
  return std::string(code) + " " + Msg;
}

bool IsLocalhost(std::string_view name) { return name == "localhost" || name == "127.0.0.1" || name == "::1"; }

// The counterpart of splitHostPort. Pass the host without brackets: one that already has them
// around an IPv6 address would get a second pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  KESTRUNE_GCC12_STRING_RESTRICT_BEGIN
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  KESTRUNE_GCC12_STRING_RESTRICT_END
  return std::string(host) + ":" + std::string(port);
}

// A TCP connection, optionally wrapped in TLS, whose every read and write
// must be done before one deadline.
class Conn {
 public:
  // Takes ownership of fd, which must be non-blocking: the loops below rely on EAGAIN or the TLS
  // "want" results to reach wait, where the deadline is enforced.
  Conn(int fd, Clock::time_point deadline, std::string addr) : fd_(fd), deadline_(deadline), addr_(std::move(addr)) {}
  ~Conn() { Close(); }

  // Can be called repeatedly, as after Quit and then from the destructor, because each handle is
  // reset once released. SSL_set_fd leaves the descriptor with its caller, so SSL_free does not
  // close it and it is closed here.
  void Close() {
    if (ssl_) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (ctx_) {
      SSL_CTX_free(ctx_);
      ctx_ = nullptr;
    }
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  // Waits until fd is ready for events or the deadline passes.
  void wait(short events) {
    for (;;) {
      // Rounded down to whole milliseconds, so less than 1 ms left already counts as expired.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      // The text gains the operation and address, while errors::Is still matches ErrTimeout.
      if (left <= 0) throw errors::WithText(opText() + ErrTimeout.Text(), ErrTimeout);
      pollfd p{fd_, events, 0};
      sched::Blocking waiting;
      // The cap keeps the value within poll's int. When poll returns 0 or is interrupted, the loop
      // computes the remaining time again, so neither extends the deadline. An error or hang-up on
      // the socket also makes poll return above 0; the caller's next read or write then reports
      // it.
      int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (n > 0) return;
      if (n < 0 && errno != EINTR) throw errors::New(sysError("poll", errno));
    }
  }

  // Builds a context, decides which roots and which peer name to accept, then drives the handshake
  // under the connection's deadline. Both handles go into members as soon as they exist, so after
  // a throw Close still frees them.
  void StartTLS(const TLSConfig& config) {
    sched::AssertMayWait();
    if (config.ServerName.empty()) throw errors::New("tls: either ServerName or InsecureSkipVerify must be specified");
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) throw errors::New("tls: " + sslErrorText());
    SSL_CTX_set_min_proto_version(ctx_, config.MinVersion == TLSVersion::TLS1_3 ? TLS1_3_VERSION : TLS1_2_VERSION);
    // With no callback given, a certificate that fails verification ends the handshake.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // Configured roots replace the system's: the new context's store starts empty, and the default
    // paths are added only when no PEM text is given.
    if (config.RootCAsPEM.empty()) {
      SSL_CTX_set_default_verify_paths(ctx_);
    } else {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
      // The BIO reads the PEM text in place, without copying it, so the text must stay unchanged
      // until BIO_free.
      BIO* bio = BIO_new_mem_buf(config.RootCAsPEM.data(), static_cast<int>(config.RootCAsPEM.size()));
      int added = 0;
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) added++;
        // The store holds its own reference to the certificate, so this one has to be released.
        X509_free(cert);
      }
      BIO_free(bio);
      // The loop ends when a read fails, and even the normal end of the text leaves an entry in
      // the error queue. Left there, it could make the handshake's SSL_get_error report a failure.
      ERR_clear_error();
      if (added == 0) throw errors::New("tls: no root certificates in the configured PEM text");
    }
    ssl_ = SSL_new(ctx_);
    if (!ssl_) throw errors::New("tls: " + sslErrorText());
    SSL_set_fd(ssl_, fd_);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    in6_addr ip6;
    in_addr ip4;
    // An address is compared with the certificate's IP entries and sent without SNI, which carries
    // host names only. Both settings must be made before SSL_connect, since the check happens
    // during the handshake.
    if (inet_pton(AF_INET, config.ServerName.c_str(), &ip4) == 1 ||
        inet_pton(AF_INET6, config.ServerName.c_str(), &ip6) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(param, config.ServerName.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, config.ServerName.c_str());
      // A wildcard must fill a whole label: "*.example.com" matches "mail.example.com", but
      // "m*.example.com" does not.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, config.ServerName.c_str(), 0);
    }
    // On a non-blocking socket the handshake takes several calls. Each one stops when it needs the
    // socket to be readable or writable, and the same call is repeated after the wait.
    for (;;) {
      int rc = SSL_connect(ssl_);
      if (rc == 1) break;
      int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ) {
        wait(POLLIN);
      } else if (err == SSL_ERROR_WANT_WRITE) {
        wait(POLLOUT);
      } else {
        long verify = SSL_get_verify_result(ssl_);
        // Checked first because a rejected certificate also shows up as a general handshake
        // failure, and the verification text says why.
        if (verify != X509_V_OK) {
          ERR_clear_error();
          throw errors::New(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify));
        }
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) throw errors::New("tls: handshake failed: EOF");
        throw errors::New("tls: handshake failed: " + sslErrorText());
      }
    }
  }

  bool IsTLS() const { return ssl_ != nullptr; }

  // Some bytes into buf; 0 at the end of the stream.
  // The socket does not block, so a call finding its bytes already there
  // would not wait; it is said all the same, as the call that waits.
  size_t Read(char* buf, size_t n) {
    sched::AssertMayWait();
    if (ssl_) {
      for (;;) {
        int rc = SSL_read(ssl_, buf, static_cast<int>(n));
        if (rc > 0) return static_cast<size_t>(rc);
        int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_WANT_READ) {
          wait(POLLIN);
        } else if (err == SSL_ERROR_WANT_WRITE) {
          // TLS exchanges messages of its own, so a read can need the socket writable and a write
          // can need it readable. Both loops handle both directions.
          wait(POLLOUT);
        } else if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
          ERR_clear_error();
          return 0;
        } else {
          throw errors::New("read " + addr_ + ": " + sslErrorText());
        }
      }
    }
    for (;;) {
      ssize_t rc = ::recv(fd_, buf, n, 0);
      if (rc >= 0) return static_cast<size_t>(rc);
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait(POLLIN);
      } else if (errno != EINTR) {
        throw errors::New("read " + addr_ + ": " + std::strerror(errno));
      }
    }
  }

  // Returns only when all the data has been handed over, and throws otherwise. On a throw, part of
  // the data may already have been sent.
  void WriteAll(std::string_view data) {
    sched::AssertMayWait();
    while (!data.empty()) {
      if (ssl_) {
        // The cap keeps the length within int. After a "want" result OpenSSL expects the retry to
        // pass the same data, which holds because data only moves forward after a successful
        // write.
        int rc = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
        if (rc > 0) {
          data.remove_prefix(static_cast<size_t>(rc));
          continue;
        }
        int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_WANT_READ) {
          wait(POLLIN);
        } else if (err == SSL_ERROR_WANT_WRITE) {
          wait(POLLOUT);
        } else {
          throw errors::New("write " + addr_ + ": " + sslErrorText());
        }
        continue;
      }
      // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error here instead of a SIGPIPE,
      // which by default ends the process.
      ssize_t rc = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (rc >= 0) {
        data.remove_prefix(static_cast<size_t>(rc));
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait(POLLOUT);
      } else if (errno != EINTR) {
        throw errors::New("write " + addr_ + ": " + std::strerror(errno));
      }
    }
  }

  // One line without its CR LF.
  std::string ReadLine() {
    for (;;) {
      // One read may bring several lines, so buf_ is searched before more is fetched.
      // "250-a\r\n250 b\r\n" arriving at once gives "250-a" now and "250 b" on the next call,
      // without touching the socket.
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Checked only while no line end has been found, which bounds what a server can make the
      // client store.
      if (buf_.size() > kMaxReplyBytes) throw errors::New("smtp: reply line too long");
      char tmp[4096];
      size_t n = Read(tmp, sizeof tmp);
      if (n == 0) throw errors::New("unexpected EOF");
      buf_.append(tmp, n);
    }
  }

  // Whether bytes the server sent are waiting unread (they must not be
  // carried over into a TLS session).
  bool Buffered() const { return !buf_.empty(); }

 private:
  std::string opText() const { return "read/write " + addr_ + ": "; }

  int fd_;
  Clock::time_point deadline_;
  std::string addr_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  // Bytes received but not yet returned by ReadLine, kept across calls.
  std::string buf_;
};

namespace {

// A non-blocking TCP connection to host:port within timeout.
int dialTCP(const std::string& addr, std::chrono::nanoseconds timeout) {
  SplitAddr hp = splitHostPort(addr);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int gai = 0;
  {
    sched::Blocking waiting;
    gai = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res);
  }
  if (gai != 0) throw errors::New("dial tcp " + addr + ": lookup " + hp.host + ": " + gai_strerror(gai));
  auto deadline = Clock::now() + timeout;
  // Only the failure of the last address tried is reported; this text stands if the list is empty.
  std::string lastError = "no addresses";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Non-blocking from the start, so connect returns at once and poll can apply the deadline.
    // That one deadline is shared by all the addresses, not restarted for each.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = sysError("socket", errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          // Set by hand because the error text after the loop is chosen from errno.
          errno = ETIMEDOUT;
          rc = -1;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        int n = 0;
        {
          sched::Blocking waiting;
          n = ::poll(&p, 1, static_cast<int>(left));
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) continue;
        // poll also reports the socket writable when the connection attempt failed, so the outcome
        // has to be fetched with SO_ERROR. It is put into errno to look like a direct failure of
        // connect.
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        errno = soerr;
        rc = soerr == 0 ? 0 : -1;
        break;
      }
    }
    if (rc == 0) {
      ::freeaddrinfo(res);
      // Sends short command lines at once instead of holding them back to be merged with later
      // data.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    // Read before close, which may change errno.
    lastError = errno == ETIMEDOUT ? "i/o timeout" : sysError("connect", errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  throw errors::New("dial tcp " + addr + ": " + lastError);
}

// Offers all its credentials in the initial response, after checking the connection and the
// server's name against the host it was made for.
class plainAuth : public Auth {
 public:
  plainAuth(std::string identity, std::string username, std::string password, std::string host)
      : identity_(std::move(identity)),
        username_(std::move(username)),
        password_(std::move(password)),
        host_(std::move(host)) {}

  std::pair<std::string, std::optional<std::string>> Start(const ServerInfo& server) override {
    // Being local only lifts the need for TLS. The name must still equal host_, so "localhost" is
    // refused for credentials bound to "mail.example.com".
    if (!server.TLS && !IsLocalhost(server.Name)) throw ErrUnencryptedConnection;
    if (server.Name != host_) throw ErrWrongHostName;
    std::string resp = identity_;
    // Appended as a char, since the string literal "\0" would append nothing. An empty identity
    // with "user" and "secret" gives 1 + 4 + 1 + 6 = 12 bytes.
    resp += '\0';
    resp += username_;
    resp += '\0';
    resp += password_;
    return {"PLAIN", resp};
  }
  std::optional<std::string> Next(std::string_view, bool more) override {
    // Everything was sent in Start, so there is no answer to a further challenge. Throwing makes
    // Authenticate cancel the exchange.
    if (more) throw errors::New("unexpected server challenge");
    return std::nullopt;
  }

 private:
  std::string identity_, username_, password_, host_;
};

}  // namespace

std::unique_ptr<Auth> PlainAuth(std::string identity, std::string username, std::string password, std::string host) {
  return std::make_unique<plainAuth>(std::move(identity), std::move(username), std::move(password), std::move(host));
}

// Copies the message while tracking whether the next character starts a line, the one place where
// a dot is doubled. "a\n.b" becomes "a\r\n..b\r\n.\r\n". The receiver removes the extra dot, and
// without it a line holding a single dot would end the message early.
std::string DotStuff(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  bool lineStart = true;
  for (size_t i = 0; i < message.size(); i++) {
    char c = message[i];
    if (lineStart && c == '.') out += '.';
    if (c == '\n') {
      if (out.empty() || out.back() != '\r') out += '\r';
      out += '\n';
      lineStart = true;
      continue;
    }
    // A CR not followed by LF stays as it is; a CR before LF is written with it.
    if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') {
      out += "\r\n";
      i++;
      lineStart = true;
      continue;
    }
    out += c;
    lineStart = false;
  }
  // An unfinished last line is closed first, so the final dot stands on its own line. An empty
  // message is still at a line start and yields just ".\r\n".
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

Client::Client(std::unique_ptr<Conn> conn, std::string serverName)
    : conn_(std::move(conn)), serverName_(std::move(serverName)) {}

// Defined here, where Conn is a complete type; the header only declares it, and unique_ptr needs
// the full type to delete it.
Client::~Client() = default;

std::unique_ptr<Client> Client::Dial(const std::string& addr, std::chrono::nanoseconds dialTimeout,
                                     std::chrono::nanoseconds conversation, const std::optional<TLSConfig>& tls,
                                     std::string serverName) {
  // Taken before connecting, so time spent on lookup and connection counts against the
  // conversation. With 5 s for it, a connection that took 2 s leaves 3 s.
  auto start = Clock::now();
  int fd = dialTCP(addr, dialTimeout);
  auto conn = std::make_unique<Conn>(fd, start + conversation, addr);
  // With implicit TLS the handshake comes before the greeting, which is then read encrypted.
  if (tls) conn->StartTLS(*tls);
  // The constructor is private, so std::make_unique cannot be used.
  std::unique_ptr<Client> c(new Client(std::move(conn), std::move(serverName)));
  c->tls_ = tls.has_value();
  auto [code, msg] = c->readReply();
  if (code != 220) throw errors::Make<ProtocolError>(code, msg);
  return c;
}

// Joins the lines of one reply. "250-a" and "250 b" give {250, "a\nb"}: a dash after the code
// means more lines follow, while a space or a bare three-digit line ends the reply. All lines must
// carry the same code.
std::pair<int, std::string> Client::readReply() {
  std::string msg;
  int code = 0;
  for (;;) {
    std::string line = conn_->ReadLine();
    if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
        !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])) ||
        (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      throw errors::New("short response: " + line);
    }
    int lineCode = std::stoi(line.substr(0, 3));
    if (code != 0 && lineCode != code) throw errors::New("mismatched response codes: " + line);
    code = lineCode;
    if (!msg.empty()) msg += '\n';
    if (line.size() > 4) msg += line.substr(4);
    if (msg.size() > kMaxReplyBytes) throw errors::New("smtp: reply too long");
    if (line.size() == 3 || line[3] == ' ') return {code, msg};
  }
}

// Sends a command line and reads the reply; a reply whose code does not
// start like expectCode (250 accepts 25x, 0 accepts anything) fails.
std::pair<int, std::string> Client::cmd(int expectCode, std::string_view line) {
  conn_->WriteAll(std::string(line) + "\r\n");
  auto reply = readReply();
  if (expectCode != 0) {
    // The number of digits sets how much must match: 250 takes only 250, 25 takes 250 to 259, and
    // 2 takes 200 to 299.
    bool ok = expectCode >= 100 ? reply.first == expectCode
                                : (expectCode >= 10 ? reply.first / 10 == expectCode : reply.first / 100 == expectCode);
    if (!ok) throw errors::Make<ProtocolError>(reply.first, reply.second);
  }
  return reply;
}

void Client::ehlo() {
  auto [code, msg] = cmd(0, "EHLO " + localName_);
  if (code != 250) throw errors::Make<ProtocolError>(code, msg);
  ext_.clear();
  auth_.clear();
  auto lines = text::Split(msg, "\n");
  // The first line holds the server's own name and greeting, so the extensions start at index 1.
  // "AUTH PLAIN LOGIN" is stored as key "AUTH" with "PLAIN LOGIN", and auth_ becomes those two
  // names. Keys are upper-cased to match the lookup in Extension.
  for (size_t i = 1; i < lines.size(); i++) {
    auto cut = text::Cut(lines[i], " ");
    std::string key = text::ToUpper(cut.before);
    ext_.emplace_back(key, std::string(cut.after));
    if (key == "AUTH") auth_ = text::Split(cut.after, " ");
  }
}

void Client::hello() {
  if (didHello_) return;
  // Set before anything is sent, so a failed greeting is not repeated by the next command.
  didHello_ = true;
  try {
    ehlo();
  } catch (const errors::Error& e) {
    // Only a refusal by the server leads to HELO; timeouts and connection errors go to the caller.
    // After HELO the extension list stays empty, so Mail adds no parameters.
    if (!errors::As<ProtocolError>(e)) throw;
    cmd(250, "HELO " + localName_);
  }
}

void Client::Hello(std::string_view localName) {
  // A later name would have no effect, because the greeting has already gone out.
  if (didHello_) throw errors::New("smtp: Hello called after other methods");
  if (localName.find_first_of("\r\n") != std::string_view::npos)
    throw errors::New("smtp: A line must not contain CR or LF");
  localName_ = localName;
  hello();
}

std::pair<bool, std::string> Client::Extension(std::string_view keyword) {
  hello();
  std::string key = text::ToUpper(keyword);
  for (const auto& [k, v] : ext_) {
    if (k == key) return {true, v};
  }
  return {false, ""};
}

bool Client::IsTLS() const { return tls_; }

void Client::StartTLS(const TLSConfig& config) {
  hello();
  cmd(220, "STARTTLS");
  // Anything the server sent after its 220 came before the handshake and
  // must not be read as if it had come through TLS.
  if (conn_->Buffered()) throw errors::New("smtp: server sent data before the TLS handshake");
  conn_->StartTLS(config);
  tls_ = true;
  // What the server listed before TLS was unprotected and may differ now, for example in its AUTH
  // mechanisms, so the list is fetched again.
  ehlo();
}

// Alternates between server and mechanism: 334 carries a Base64 challenge that is decoded for
// Next, 235 is success with plain text, and any other code fails. The loop ends when Next gives no
// response.
void Client::Authenticate(Auth& auth) {
  hello();
  auto [mech, resp] = auth.Start(ServerInfo{serverName_, tls_, auth_});
  std::string line = "AUTH " + mech;
  KESTRUNE_GCC12_STRING_RESTRICT_BEGIN
  if (resp) line += " " + encoding::Base64Encode(*resp);
  KESTRUNE_GCC12_STRING_RESTRICT_END
  auto reply = cmd(0, text::TrimSpace(line));
  for (;;) {
    std::optional<std::string> next;
    try {
      std::string msg;
      if (reply.first == 334) {
        msg = encoding::Base64Decode(reply.second);
      } else if (reply.first == 235) {
        msg = reply.second;
      } else {
        throw errors::Make<ProtocolError>(reply.first, reply.second);
      }
      next = auth.Next(msg, reply.first == 334);
    } catch (const errors::Error&) {
      // Abort the exchange; the server's answer to that no longer matters.
      try {
        // A lone "*" is how a client cancels an AUTH exchange. Errors from sending it are
        // swallowed, so the rethrow below still delivers the original one.
        conn_->WriteAll("*\r\n");
        readReply();
      } catch (const errors::Error&) {
      }
      throw;
    }
    if (!next) return;
    reply = cmd(0, encoding::Base64Encode(*next));
  }
}

void Client::Mail(std::string_view from) {
  // Checked before hello, so a refused address sends nothing. A line break would end the command
  // and make the rest a second one.
  if (from.find_first_of("\r\n") != std::string_view::npos) throw errors::New("smtp: A line must not contain CR or LF");
  hello();
  std::string line = "MAIL FROM:<" + std::string(from) + ">";
  if (Extension("8BITMIME").first) line += " BODY=8BITMIME";
  if (Extension("SMTPUTF8").first) line += " SMTPUTF8";
  cmd(250, line);
}

void Client::Rcpt(std::string_view to) {
  if (to.find_first_of("\r\n") != std::string_view::npos) throw errors::New("smtp: A line must not contain CR or LF");
  // Any 25x is accepted, so 251, by which a server says it will forward the mail, counts as
  // success.
  cmd(25, "RCPT TO:<" + std::string(to) + ">");
}

void Client::Data(std::string_view message) {
  // The message may follow only after 354. The server then replies a second time, after the final
  // dot, and only that 250 means the message was accepted.
  cmd(354, "DATA");
  conn_->WriteAll(DotStuff(message));
  auto reply = readReply();
  if (reply.first != 250) throw errors::Make<ProtocolError>(reply.first, reply.second);
}

// On a client that has sent nothing yet, this greets the server first. If the server does not
// answer 221 the error is thrown before Close, and the connection is closed by the destructor.
void Client::Quit() {
  hello();
  cmd(221, "QUIT");
  Close();
}

void Client::Close() { conn_->Close(); }

}  // namespace kestrune::platform::smtp
