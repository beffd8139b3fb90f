// Readers and writers against one server at once: READERS connections
// reading the first page of the article list, WRITERS connections creating
// an article and then editing it, in turns. Four phases of SECONDS each:
// reads alone, writes alone, both at once, and reads alone again; for each,
// the rate, the p99 and the slowest of either kind, and every answer that
// was not a success, by status. The writers add thousands of articles
// before the readers meet them, so the last phase reads the table the mixed
// one read.
//
//   bench_db_load PORT COOKIE SECONDS [READERS] [WRITERS]
//
// COOKIE is the value of the session cookie "jwt" of a user who may create
// and edit articles. One keep-alive connection per reader and writer, on
// loopback; a request's time is from its first byte sent to its answer's
// last byte read. With SLOW_MS set, each request that took at least that
// many milliseconds is named on standard error with its method, its time
// and the wall-clock second it began.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Answer {
  int status = 0;
  std::string body;
};

// One HTTP/1.1 keep-alive connection to 127.0.0.1.
class Connection {
 public:
  explicit Connection(int port) : port_(port) {}
  ~Connection() { Close(); }

  std::optional<Answer> Do(const std::string& request) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !Dial()) return std::nullopt;
      if (Send(request)) {
        if (auto a = Read()) return a;
      }
      Close();  // the server closed a kept-alive connection: once more on a new one
    }
    return std::nullopt;
  }

 private:
  bool Dial() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Close();
      return false;
    }
    buffer_.clear();
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  bool Fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  static std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  std::optional<Answer> Read() {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    std::string head = Lower(buffer_.substr(0, end));
    buffer_.erase(0, end + 4);
    Answer a;
    if (head.size() < 12) return std::nullopt;
    a.status = std::atoi(head.c_str() + 9);
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
      while (true) {
        size_t eol;
        while ((eol = buffer_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return std::nullopt;
        }
        size_t size = std::strtoul(buffer_.c_str(), nullptr, 16);
        while (buffer_.size() < eol + 2 + size + 2) {
          if (!Fill()) return std::nullopt;
        }
        a.body.append(buffer_, eol + 2, size);
        buffer_.erase(0, eol + 2 + size + 2);
        if (size == 0) break;
      }
    } else {
      size_t length = 0;
      if (auto p = head.find("content-length:"); p != std::string::npos) {
        length = std::strtoul(head.c_str() + p + 15, nullptr, 10);
      }
      while (buffer_.size() < length) {
        if (!Fill()) return std::nullopt;
      }
      a.body = buffer_.substr(0, length);
      buffer_.erase(0, length);
    }
    if (head.find("connection: close") != std::string::npos) Close();
    return a;
  }

  int port_;
  int fd_ = -1;
  std::string buffer_;
};

std::string Request(const std::string& method, const std::string& target, const std::string& cookie,
                    const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: jwt=" + cookie + "\r\n";
  if (!body.empty() || method != "GET") {
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  r += "\r\n" + body;
  return r;
}

// The "id" of the answer's top-level object (the first "id" key).
std::optional<unsigned long> IDOf(const std::string& body) {
  auto p = body.find("\"id\":");
  if (p == std::string::npos) return std::nullopt;
  return std::strtoul(body.c_str() + p + 5, nullptr, 10);
}

struct Tally {
  std::vector<double> millis;  // of the successes
  std::map<int, long> failures;
  void Add(const Tally& o) {
    millis.insert(millis.end(), o.millis.begin(), o.millis.end());
    for (auto [k, v] : o.failures) failures[k] += v;
  }
};

struct Phase {
  Tally reads, writes;
  double seconds = 0;
};

std::string Body(int writer, long n) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "<p>Paragraph " + std::to_string(i) + " of a benchmark article.</p>";
  return "\"title\":\"Benchmark write " + std::to_string(writer) + "-" + std::to_string(n) + "\",\"body\":\"" + text +
         "\"";
}

Phase Run(int port, const std::string& cookie, std::chrono::seconds length, int readers, int writers) {
  // SLOW_MS: each request at least that slow is named on standard error.
  const char* slow = std::getenv("SLOW_MS");
  const double slow_ms = slow ? std::atof(slow) : 0;
  std::atomic<bool> stop{false};
  std::mutex mu;
  Phase phase;
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + length;
  auto timed = [&](Connection& c, const std::string& req, Tally& t) -> std::optional<Answer> {
    const auto before = Clock::now();
    auto a = c.Do(req);
    const auto after = Clock::now();
    if (after > end) return std::nullopt;  // finished after the phase: not counted
    if (!a) {
      t.failures[0]++;
      return std::nullopt;
    }
    if (a->status / 100 != 2) {
      t.failures[a->status]++;
      return std::nullopt;
    }
    const double ms = std::chrono::duration<double, std::milli>(after - before).count();
    t.millis.push_back(ms);
    if (slow_ms > 0 && ms >= slow_ms) {
      // Wall-clock start, to set beside the server's own log of the moment.
      const auto wall = std::chrono::system_clock::now() -
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(after - before);
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
      std::fprintf(stderr, "slow %s %.1f ms from %lld.%06lld\n", req.substr(0, req.find(' ')).c_str(), ms,
                   static_cast<long long>(us / 1000000), static_cast<long long>(us % 1000000));
    }
    return a;
  };
  for (int i = 0; i < readers; ++i) {
    threads.emplace_back([&] {
      Connection c(port);
      Tally t;
      const std::string req = Request("GET", "/v1/article/?page=1&size=25", cookie);
      while (!stop.load(std::memory_order_relaxed)) timed(c, req, t);
      std::lock_guard lock(mu);
      phase.reads.Add(t);
    });
  }
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([&, i] {
      Connection c(port);
      Tally t;
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto created = timed(c, Request("POST", "/v1/article/", cookie, "{\"lang\":\"en\"," + Body(i, ++n) + "}"), t);
        if (!created) continue;
        auto id = IDOf(created->body);
        if (!id || stop.load(std::memory_order_relaxed)) continue;
        timed(c, Request("PATCH", "/v1/article/" + std::to_string(*id), cookie, "{" + Body(i, ++n) + "}"), t);
      }
      std::lock_guard lock(mu);
      phase.writes.Add(t);
    });
  }
  std::this_thread::sleep_until(end);
  stop = true;
  for (auto& t : threads) t.join();
  phase.seconds = std::chrono::duration<double>(length).count();
  return phase;
}

double P99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(0.99 * static_cast<double>(v.size() - 1));
  return v[i];
}

double Slowest(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

std::string Millis(double ms) {
  char out[32];
  std::snprintf(out, sizeof out, "%.1f ms", ms);
  return out;
}

std::string Failures(const Tally& t) {
  std::string out;
  for (auto [status, n] : t.failures) {
    if (!out.empty()) out += ", ";
    out += std::to_string(n) + (status == 0 ? " no answer" : " x " + std::to_string(status));
  }
  return out.empty() ? "none" : out;
}

void Print(const char* name, const Phase& p, bool reads, bool writes) {
  auto rate = [&](const Tally& t) { return static_cast<double>(t.millis.size()) / p.seconds; };
  std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", name,
              reads ? (std::to_string(static_cast<long>(rate(p.reads) + 0.5))).c_str() : "",
              reads ? Millis(P99(p.reads.millis)).c_str() : "", reads ? Millis(Slowest(p.reads.millis)).c_str() : "",
              writes ? (std::to_string(static_cast<long>(rate(p.writes) + 0.5))).c_str() : "",
              writes ? Millis(P99(p.writes.millis)).c_str() : "",
              writes ? Millis(Slowest(p.writes.millis)).c_str() : "",
              (Failures(p.reads) + " / " + Failures(p.writes)).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT COOKIE SECONDS [READERS] [WRITERS]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string cookie = argv[2];
  const std::chrono::seconds length(std::atoi(argv[3]));
  const int readers = argc > 4 ? std::atoi(argv[4]) : 64;
  const int writers = argc > 5 ? std::atoi(argv[5]) : 16;

  std::printf(
      "| phase | reads/s | read p99 | slowest read | writes/s | write p99 | slowest write | failed (reads / writes) "
      "|\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  Phase reads = Run(port, cookie, length, readers, 0);
  Print("reads alone", reads, true, false);
  Phase writes = Run(port, cookie, length, 0, writers);
  Print("writes alone", writes, false, true);
  Phase both = Run(port, cookie, length, readers, writers);
  Print("both at once", both, true, true);
  Phase after = Run(port, cookie, length, readers, 0);
  Print("reads alone afterwards", after, true, false);
  auto rate = [](const Tally& t, const Phase& p) { return static_cast<double>(t.millis.size()) / p.seconds; };
  auto ratio = [&](const Phase& num, const Phase& den, bool reads) {
    const double d = reads ? rate(den.reads, den) : rate(den.writes, den);
    return d > 0 ? (reads ? rate(num.reads, num) : rate(num.writes, num)) / d : 0.0;
  };
  std::printf(
      "\nreads with writers / reads alone: %.2f (against the reads afterwards: %.2f); writes with readers / writes "
      "alone: %.2f\n",
      ratio(both, reads, true), ratio(both, after, true), ratio(both, writes, false));
}
