/*
 * Makes throwaway certificates and answers HTTPS requests on loopback with them. The certificates
 * go as PEM text into the server's constructor, which loads them into an OpenSSL context, binds a
 * port picked by the kernel and starts one thread. That thread takes a connection, reads the
 * request head, records the path and sends what the test's handler returns. The recorded paths are
 * shared with the test under a mutex, and the destructor stops the thread through a pipe before it
 * frees what the thread uses.
 */
#include "testsupport/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace kestrune::testsupport {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(key != nullptr, "key generation");
  return key;
}

// The context names issuer and subject so that a value such as "hash" can be worked out from the
// certificate. X509_add_ext stores a copy, so the extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With a null issuer the certificate names itself as issuer, and issuerKey must then be its own
// key. The caller frees the result.
X509* newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial, bool ca) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* self = issuer ? issuer : cert;
  if (ca) {
    addExt(cert, self, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, self, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert, self, NID_basic_constraints, "CA:FALSE");
    addExt(cert, self, NID_ext_key_usage, "serverAuth");
    // Clients compare an address with IP entries and a host name with DNS entries, so both forms
    // are listed.
    addExt(cert, self, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Derived from the public key, which must be set by now.
  addExt(cert, self, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the fields and extensions set above.
  check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes still belong to the BIO, so they are copied before it is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

}  // namespace

// The authority's key signs both certificates and is then freed, not returned, so nothing more can
// be signed under this authority.
TestCertificates MakeTestCertificates() {
  EVP_PKEY* caKey = newKey();
  X509* ca = newCert(caKey, "Kestrune test authority", nullptr, caKey, 1, true);
  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, "127.0.0.1", ca, caKey, 2, false);
  TestCertificates out{pemOf(ca), pemOf(cert), pemOf(key)};
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  return out;
}

HTTPSServer::HTTPSServer(const TestCertificates& certs, Handler handler) : handler_(std::move(handler)) {
  // A client that hangs up early must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  check(ctx != nullptr, "context");
  BIO* certBio = BIO_new_mem_buf(certs.certPEM.data(), static_cast<int>(certs.certPEM.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  BIO_free(certBio);
  BIO* keyBio = BIO_new_mem_buf(certs.keyPEM.data(), static_cast<int>(certs.keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  // The context takes its own references, which is why both objects are freed afterwards. Setting
  // the key after the certificate also makes OpenSSL refuse a pair that does not match.
  check(cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1,
        "server certificate");
  X509_free(cert);
  EVP_PKEY_free(key);
  ctx_ = ctx;

  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  check(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(listen_, 16) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  check(::pipe2(wake_, O_CLOEXEC) == 0, "pipe");
  // Started last, since serve() uses the context, the listening socket and the pipe.
  thread_ = std::thread([this] { serve(); });
}

HTTPSServer::~HTTPSServer() {
  (void)!::write(wake_[1], "x", 1);
  // The thread must be gone before its descriptors are closed and the context is freed.
  thread_.join();
  ::close(listen_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string HTTPSServer::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> HTTPSServer::paths() const {
  std::lock_guard lock(mu_);
  return paths_;
}

void HTTPSServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listener, so a request to stop wins over waiting connections.
    if (fds[1].revents) return;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void HTTPSServer::answer(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    // A client that refused the certificate, or plain HTTP.
    SSL_free(ssl);
    return;
  }
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  std::string path;
  // The path is what stands between the first two spaces, query included: "GET /a?x=1 HTTP/1.1"
  // has them at 3 and 10, which gives the six characters "/a?x=1".
  if (size_t sp = request.find(' '); sp != std::string::npos) {
    size_t end = request.find(' ', sp + 1);
    path = request.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
  }
  {
    // Recorded before the answer goes out, so a client that has its answer finds its path in
    // paths(). The lock ends before the handler runs, so the handler may call paths() itself.
    std::lock_guard lock(mu_);
    paths_.push_back(path);
  }
  HTTPSAnswer a = handler_(path);
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
  for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
  if (!a.omitLength) out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += a.body;
  size_t off = 0;
  while (off < out.size()) {
    int n = SSL_write(ssl, out.data() + off, static_cast<int>(out.size() - off));
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // Sends the TLS closing notice, by which a client can tell a finished body from a broken
  // connection when no length was given.
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

std::string SignEd25519(const std::string& pemPath, const std::string& message) {
  FILE* f = std::fopen(pemPath.c_str(), "r");
  if (!f) throw std::runtime_error("cannot open " + pemPath);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) throw std::runtime_error("no private key in " + pemPath);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  // Ed25519 hashes internally, so no digest is named and the message is signed in a single call.
  bool ok = EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("ed25519 signing failed");
  return std::string(reinterpret_cast<char*>(sig), len);
}

}  // namespace kestrune::testsupport
