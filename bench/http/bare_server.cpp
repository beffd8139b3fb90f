// The ceiling for the HTTP benchmarks: the least a Beast server can do per
// request on this machine (read the request, answer, keep the connection),
// with one I/O thread per core unless told otherwise. It answers "ok", or,
// given BODY_FILE, the bytes of that file as application/json from memory
// (no copy per request), so that it can send what another server answered
// to the same request; HEADER_FILE (a header dump as `curl -D` writes it)
// adds that answer's header lines too, except the ones that frame it (the
// status line, Date, Content-Length, Connection, Transfer-Encoding), so the
// bytes on the wire match but for the date.
// Usage: bench_http_bare PORT [THREADS [BODY_FILE [HEADER_FILE]]]; PORT 0
// picks a free port, and the port bound is printed as "listening on PORT";
// THREADS 0 means one per core.
// clang-format off
// Asio's headers need <utility> before them in this Boost release.
#include <functional>
#include <utility>
// clang-format on
#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// What every answer carries; shared read-only by all threads.
struct Reply {
  std::string body;  // empty: answer "ok" as plain text
  std::vector<std::pair<std::string, std::string>> headers;
};

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    std::exit(2);
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::pair<std::string, std::string>> readHeaders(const char* path) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(readFile(path));
  std::string line;
  std::getline(in, line);  // the status line
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "date" || lower == "content-length" || lower == "connection" || lower == "transfer-encoding") continue;
    out.emplace_back(name, value);
  }
  return out;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, const Reply& answer) : sock_(std::move(s)), answer_(answer) {}
  void Start() { Read(); }

 private:
  void Read() {
    req_ = {};
    http::async_read(sock_, buf_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->Answer();
    });
  }
  void Answer() {
    if (!answer_.body.empty()) return AnswerBytes();
    res_ = {};
    res_.version(req_.version());
    res_.result(http::status::ok);
    res_.set(http::field::content_type, "text/plain; charset=utf-8");
    res_.body() = "ok";
    res_.keep_alive(req_.keep_alive());
    res_.prepare_payload();
    http::async_write(sock_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->res_.keep_alive()) return;
      self->Read();
    });
  }
  void AnswerBytes() {
    bytes_ = {};
    bytes_.version(req_.version());
    bytes_.result(http::status::ok);
    if (answer_.headers.empty()) {
      bytes_.set(http::field::content_type, "application/json");
    } else {
      for (const auto& [name, value] : answer_.headers) bytes_.insert(name, value);
    }
    bytes_.body() = http::span_body<const char>::value_type(answer_.body.data(), answer_.body.size());
    bytes_.keep_alive(req_.keep_alive());
    bytes_.prepare_payload();
    http::async_write(sock_, bytes_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->bytes_.keep_alive()) return;
      self->Read();
    });
  }
  tcp::socket sock_;
  const Reply& answer_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  http::response<http::span_body<const char>> bytes_;
};

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_http_bare PORT [THREADS [BODY_FILE [HEADER_FILE]]]\n";
    return 2;
  }
  unsigned short port = static_cast<unsigned short>(std::atoi(argv[1]));
  int threads = argc > 2 ? std::atoi(argv[2]) : 0;
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  Reply answer;
  if (argc > 3) {
    answer.body = readFile(argv[3]);
    if (answer.body.empty()) {
      std::cerr << argv[3] << " is empty\n";
      return 2;
    }
  }
  if (argc > 4) answer.headers = readHeaders(argv[4]);
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  for (int i = 0; i < threads; ++i) iocs.push_back(std::make_unique<asio::io_context>(1));
  tcp::acceptor acceptor(*iocs[0], tcp::endpoint(tcp::v4(), port));
  std::cout << "listening on " << acceptor.local_endpoint().port() << std::endl;
  size_t next = 0;
  std::function<void()> accept = [&] {
    auto& target = *iocs[next];
    next = (next + 1) % iocs.size();
    acceptor.async_accept(target, [&](beast::error_code ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true));
        std::make_shared<Session>(std::move(s), answer)->Start();
      }
      accept();
    });
  };
  accept();
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : iocs) guards.push_back(asio::make_work_guard(*c));
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&, i] { iocs[static_cast<size_t>(i)]->run(); });
  iocs[0]->run();
  for (auto& t : pool) t.join();
}
