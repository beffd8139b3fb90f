// The ceiling for the HTTP benchmark: the least a Beast server can do per
// request on this machine (read the request, answer "ok", keep the
// connection), with one I/O thread per core unless told otherwise.
// Usage: bench_http_bare PORT [THREADS]; PORT 0 picks a free port, and the
// port bound is printed as "listening on PORT".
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
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket s) : sock_(std::move(s)) {}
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
  tcp::socket sock_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_http_bare PORT [THREADS]\n";
    return 2;
  }
  unsigned short port = static_cast<unsigned short>(std::atoi(argv[1]));
  int threads = argc > 2 ? std::atoi(argv[2]) : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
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
        std::make_shared<Session>(std::move(s))->Start();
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
