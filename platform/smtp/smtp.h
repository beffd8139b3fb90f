#pragma once
// A small SMTP client (RFC 5321) with implicit TLS, STARTTLS (RFC 3207) and
// SASL authentication (RFC 4954), in the shape of the usual client
// libraries: dial, Hello, Extension, StartTLS, Auth, Mail, Rcpt, Data, Quit.
//
// Every connection has one deadline for the whole conversation: a read or a
// write that would end after it fails with ErrTimeout. Replies other than
// the expected ones fail with a ProtocolError holding the server's code and
// text. Nothing is retried.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace kestrune::platform::smtp {

// "i/o timeout": the deadline of the connection passed.
extern const errors::Error ErrTimeout;
// "unencrypted connection": PLAIN refuses to send credentials in clear text
// to a remote server.
extern const errors::Error ErrUnencryptedConnection;
// "wrong host name": PLAIN credentials are bound to one server name.
extern const errors::Error ErrWrongHostName;

// A reply with an unexpected code: "535 5.7.8 Authentication failed".
class ProtocolError : public errors::Node {
 public:
  ProtocolError(int code, std::string msg) : Code(code), Msg(std::move(msg)) {}
  std::string Message() const override;
  int Code;
  std::string Msg;
};

enum class TLSVersion { TLS1_2, TLS1_3 };

struct TLSConfig {
  // The name the certificate must be valid for (a host name or an IP
  // address); also sent as SNI when it is a name. Required.
  std::string ServerName;
  TLSVersion MinVersion = TLSVersion::TLS1_2;
  // PEM certificates to trust instead of the system's roots.
  std::string RootCAsPEM;
};

// What an authentication mechanism learns about the server.
struct ServerInfo {
  std::string Name;
  bool TLS = false;
  // The mechanisms of the AUTH extension, as listed.
  std::vector<std::string> Auth;
};

// A SASL mechanism. Start gives the mechanism's name and its initial
// response (absent for none); Next answers a decoded server challenge
// (more is false for the final success text) and gives the next response,
// absent when done. Both throw to abort the exchange.
class Auth {
 public:
  virtual ~Auth() = default;
  virtual std::pair<std::string, std::optional<std::string>> Start(const ServerInfo& server) = 0;
  virtual std::optional<std::string> Next(std::string_view fromServer, bool more) = 0;
};

// Whether a server name is the local machine: exactly "localhost",
// "127.0.0.1" or "::1".
bool IsLocalhost(std::string_view name);

// PLAIN (RFC 4616): identity, username and password in the initial
// response. Refuses (ErrUnencryptedConnection) a connection without TLS
// unless the server is the local machine, and a server whose name is not
// host (ErrWrongHostName).
std::unique_ptr<Auth> PlainAuth(std::string identity, std::string username, std::string password, std::string host);

// "host:port", the host in square brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

class Conn;

class Client {
 public:
  // Connects to addr ("host:port", IPv6 literals in brackets) within
  // dialTimeout; the conversation must end within conversation from then.
  // With tls the connection speaks TLS from the first byte. Reads the
  // greeting. serverName is the name the client talks to (the host).
  static std::unique_ptr<Client> Dial(const std::string& addr, std::chrono::nanoseconds dialTimeout,
                                      std::chrono::nanoseconds conversation, const std::optional<TLSConfig>& tls,
                                      std::string serverName);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // EHLO with the local name (HELO when the server refuses EHLO). Runs at
  // most once; the other commands call it first when needed.
  void Hello(std::string_view localName);
  // Whether the server lists the extension (keyword in any letter case),
  // and its parameters.
  std::pair<bool, std::string> Extension(std::string_view keyword);
  // STARTTLS, the TLS handshake, and EHLO again.
  void StartTLS(const TLSConfig& config);
  bool IsTLS() const;
  void Authenticate(Auth& auth);
  // MAIL FROM:<from>, with BODY=8BITMIME and SMTPUTF8 when listed.
  void Mail(std::string_view from);
  void Rcpt(std::string_view to);
  // DATA, the message with its line ends made CR LF and leading dots
  // doubled, the final dot line, and the server's acceptance.
  void Data(std::string_view message);
  void Quit();
  // Closes the connection without QUIT.
  void Close();

 private:
  Client(std::unique_ptr<Conn> conn, std::string serverName);
  std::pair<int, std::string> readReply();
  std::pair<int, std::string> cmd(int expectCode, std::string_view line);
  void hello();
  void ehlo();

  std::unique_ptr<Conn> conn_;
  std::string serverName_;
  std::string localName_ = "localhost";
  bool didHello_ = false;
  std::vector<std::pair<std::string, std::string>> ext_;
  std::vector<std::string> auth_;
  bool tls_ = false;
};

// The message as DATA sends it: bare LF made CR LF, a dot at the start of a
// line doubled, ended by CR LF "." CR LF.
std::string DotStuff(std::string_view message);

}  // namespace kestrune::platform::smtp
