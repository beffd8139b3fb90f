#pragma once
// A small HTTPS server on 127.0.0.1 for tests of outgoing HTTPS: a test
// certificate authority made on the spot with OpenSSL, a server
// certificate it signs for 127.0.0.1, and answers chosen by the test per
// request path. One connection at a time, each closed after its answer.
// Also signs with an ed25519 key held in a PEM file.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrune::testsupport {

struct TestCertificates {
  std::string caPEM;    // the authority's certificate, for SSL_CERT_FILE
  std::string certPEM;  // the server's, for 127.0.0.1 (and localhost)
  std::string keyPEM;   // the server's private key
};

// A fresh authority and a server certificate valid for a day.
TestCertificates MakeTestCertificates();

struct HTTPSAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Leaves Content-Length out: the body ends when the connection closes.
  bool omitLength = false;
};

class HTTPSServer {
 public:
  using Handler = std::function<HTTPSAnswer(const std::string& path)>;

  HTTPSServer(const TestCertificates& certs, Handler handler);
  ~HTTPSServer();
  HTTPSServer(const HTTPSServer&) = delete;
  HTTPSServer& operator=(const HTTPSServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>".
  std::string base() const;
  // The paths asked for so far, in order.
  std::vector<std::string> paths() const;

 private:
  void serve();
  void answer(int fd);

  void* ctx_ = nullptr;  // SSL_CTX
  Handler handler_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
};

// The 64-byte ed25519 signature of message with the private key in the PEM
// file.
std::string SignEd25519(const std::string& pemPath, const std::string& message);

}  // namespace kestrune::testsupport
