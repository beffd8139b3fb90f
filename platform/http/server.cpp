// Accepting and the server's life: the listener spread over the I/O
// threads, the connection limit, and starting, shutting down and closing.
#include "platform/http/server.h"

#include "platform/http/internal.h"
#include "platform/sched/blocking.h"

namespace kestrune::platform::http {

namespace {
// Asio opens and accepts sockets inheritable; the flag is set before the
// socket is used, so no program this process starts holds a connection.
void closeOnExec(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}
}  // namespace

void Server::Shared::StartAccept() {
  if (closed.load() || shutting_down.load()) return;
  auto& target = *io[next_io];
  next_io = (next_io + 1) % io.size();
  acceptor->async_accept(
      target.ioc, [self = shared_from_this(), &target](const boost::system::error_code& ec, tcp::socket sock) {
        if (ec) {
          if (self->closed.load() || self->shutting_down.load() || ec == asio::error::operation_aborted) {
            self->EndServe({});
            return;
          }
          // Out of descriptors or memory: wait a little and try again, as the
          // condition is usually temporary.
          if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
              ec.value() == ENFILE || ec == asio::error::connection_aborted) {
            self->accept_backoff->expires_after(std::chrono::milliseconds(10));
            self->accept_backoff->async_wait([self](const boost::system::error_code& e) {
              if (!e) self->StartAccept();
            });
            return;
          }
          self->EndServe(errors::New("accept tcp " + self->addr + ": " + ec.message()));
          return;
        }
        closeOnExec(sock.native_handle());
        if (self->opt.MaxConnections > 0 && self->connections.load() >= self->opt.MaxConnections) {
          self->Refused();
          boost::system::error_code ignored;
          sock.close(ignored);
          self->StartAccept();
          return;
        }
        self->connections.fetch_add(1);
        asio::post(target.ioc, [self, &target, s = std::make_shared<tcp::socket>(std::move(sock))]() mutable {
          auto c = std::make_shared<Conn>(self, target, std::move(*s));
          c->Start();
        });
        self->StartAccept();
      });
}

// ---- Server ----

Server::Server(std::string addr, Handler handler, ServerOptions options) : s_(std::make_shared<Shared>()) {
  s_->addr = std::move(addr);
  s_->handler = std::move(handler);
  s_->opt = std::move(options);
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // One I/O thread per core: they run the immediate handlers too, and sit
  // idle in the kernel while the workers run the others.
  int io_threads = s_->opt.IOThreads > 0 ? s_->opt.IOThreads : static_cast<int>(cores);
  int min_workers = s_->opt.MinWorkers > 0 ? s_->opt.MinWorkers : static_cast<int>(std::max(4u, cores));
  int max_workers = s_->opt.MaxWorkers > 0 ? s_->opt.MaxWorkers : 1024;
  int max_running = s_->opt.MaxRunning > 0 ? s_->opt.MaxRunning : static_cast<int>(cores);
  s_->pool = std::make_unique<WorkerPool>(min_workers, max_workers, max_running);
  for (int i = 0; i < io_threads; ++i) {
    auto t = std::make_unique<IOThread>();
    t->guard.emplace(asio::make_work_guard(t->ioc));
    s_->io.push_back(std::move(t));
  }
  // Deadlines are checked a few times within the shortest time-out.
  auto shortest = std::min({s_->opt.ReadHeaderTimeout, s_->opt.ReadTimeout, s_->opt.WriteTimeout, s_->opt.IdleTimeout});
  auto every =
      std::clamp<std::chrono::nanoseconds>(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
  for (auto& t : s_->io) {
    IOThread* raw = t.get();
    raw->sweep_every = every;
    raw->Sweep();
    // Each I/O thread holds the shared state: should the server leave its
    // threads to a stuck handler, the state stays until they end.
    raw->thread = std::thread([raw, keep = s_] {
      // Nothing a connection does may end the process: should an operation
      // throw after all, the connection it belonged to is dropped with it
      // and the thread goes on serving the others.
      for (;;) {
        try {
          raw->ioc.run();
          return;
        } catch (...) {
          keep->Log("http: connection failed: " + errors::FromCurrentException().Text());
        }
      }
    });
  }
  s_->accept_backoff = std::make_unique<asio::steady_timer>(s_->io[0]->ioc);
}

Server::~Server() {
  Close();
  // Handlers see their contexts cancelled; give them a moment to return
  // and the I/O threads the time to drop what they hold of each request.
  bool stuck;
  {
    std::unique_lock lock(s_->ex_mu);
    stuck = !s_->ex_cv.wait_for(lock, kTeardownLimit, [&] { return s_->exchanges.load() == 0; });
  }
  if (stuck) {
    // A handler ignores its context: leave the threads and the shared state
    // to it rather than pull them from under it. The idle workers are
    // joined; the stuck one ends by itself once its handler returns.
    for (auto& t : s_->io) t->thread.detach();
    (void)s_->pool->Stop(std::chrono::nanoseconds::zero());
    return;
  }
  for (auto& t : s_->io) t->guard.reset();
  for (auto& t : s_->io) {
    asio::post(t->ioc, [raw = t.get()] { raw->ioc.stop(); });
  }
  for (auto& t : s_->io) {
    if (t->thread.joinable()) t->thread.join();
  }
  {
    std::unique_lock io_lock(s_->io_mu);
    s_->io_stopped = true;
  }
  // Destroying the I/O contexts drops the operations still queued, and with
  // them the connections they hold.
  s_->acceptor.reset();
  s_->accept_backoff.reset();
  s_->io.clear();
  // Every request has ended, so the workers are at most leaving their last
  // task; they are joined, and with them goes what each kept for itself.
  (void)s_->pool->Stop(kTeardownLimit);
  s_->pool.reset();
}

const std::string& Server::Addr() const { return s_->addr; }
int Server::Port() const { return s_->port; }

void Server::Listen() {
  // Many idle keep-alive connections need many descriptors.
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  const std::string& addr = s_->addr;
  auto fail = [&](const std::string& why) { throw errors::New("listen tcp " + addr + ": " + why); };
  // System error texts in the lower-case form log lines use.
  auto lower = [](std::string m) {
    if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] + 32);
    return m;
  };
  auto colon = addr.rfind(':');
  if (colon == std::string::npos)
    throw errors::New("listen tcp " + addr + ": address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  if (!port_text.empty()) {
    bool numeric = port_text.find_first_not_of("0123456789") == std::string::npos;
    if (numeric && port_text.size() <= 5 && std::stoul(port_text) <= 65535) {
      port = static_cast<unsigned>(std::stoul(port_text));
    } else if (!numeric) {
      struct servent* se = getservbyname(port_text.c_str(), "tcp");
      if (!se) throw errors::New("listen tcp: lookup tcp/" + port_text + ": unknown port");
      port = ntohs(static_cast<uint16_t>(se->s_port));
    } else {
      throw errors::New("listen tcp: address " + port_text + ": invalid port");
    }
  }
  auto& ioc = s_->io[0]->ioc;
  auto acc = std::make_unique<tcp::acceptor>(ioc);
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    acc->open(ep.protocol(), ec);
    if (!ec) {
      acc->set_option(asio::ip::v6_only(false), ec);
    }
    if (ec) {
      // No IPv6 on this machine: every IPv4 interface instead.
      ec = {};
      ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
      acc->open(ep.protocol(), ec);
    }
  } else {
    auto address = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(host, "", ec);
      if (ec || results.empty()) fail("lookup " + host + ": no such host");
      address = results.begin()->endpoint().address();
      ec = {};
    }
    ep = tcp::endpoint(address, static_cast<unsigned short>(port));
    acc->open(ep.protocol(), ec);
  }
  if (ec) fail("socket: " + lower(ec.message()));
  closeOnExec(acc->native_handle());
  acc->set_option(asio::socket_base::reuse_address(true), ec);
  acc->bind(ep, ec);
  if (ec) fail("bind: " + lower(ec.message()));
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail("listen: " + lower(ec.message()));
  s_->port = acc->local_endpoint().port();
  s_->acceptor = std::move(acc);
  s_->listening = true;
}

errors::Error Server::Serve() {
  sched::AssertMayWait();  // for the I/O threads
  if (!s_->listening) return errors::New("http: Serve called before Listen");
  asio::post(s_->io[0]->ioc, [s = s_] { s->StartAccept(); });
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->serve_done; });
  return s_->serve_err;
}

errors::Error Server::Shutdown(std::chrono::nanoseconds limit) {
  sched::AssertMayWait();  // for the I/O threads
  auto deadline = Clock::now() + limit;
  s_->shutting_down = true;
  if (s_->acceptor) {
    asio::post(s_->io[0]->ioc, [s = s_] {
      boost::system::error_code ec;
      s->acceptor->close(ec);
      s->accept_backoff->cancel();
      s->EndServe({});
    });
  } else {
    s_->EndServe({});
  }
  for (auto& t : s_->io) {
    asio::post(t->ioc, [raw = t.get()] {
      std::vector<Conn*> idle(raw->conns.begin(), raw->conns.end());
      for (Conn* c : idle) c->CloseIfIdle();
    });
  }
  std::unique_lock lock(s_->mu);
  if (!s_->cv.wait_until(lock, deadline, [&] { return s_->connections.load() == 0; })) {
    return context::ErrDeadlineExceeded;
  }
  return {};
}

void Server::Close() {
  sched::AssertMayWait();  // for the I/O threads
  if (s_->closed.exchange(true)) return;
  s_->shutting_down = true;
  std::mutex m;
  std::condition_variable cv;
  size_t pending = s_->io.size() + (s_->acceptor ? 1 : 0);
  auto done = [&] {
    std::lock_guard lock(m);
    if (--pending == 0) cv.notify_all();
  };
  if (s_->acceptor) {
    asio::post(s_->io[0]->ioc, [s = s_, &done] {
      boost::system::error_code ec;
      s->acceptor->close(ec);
      s->accept_backoff->cancel();
      done();
    });
  }
  for (auto& t : s_->io) {
    asio::post(t->ioc, [raw = t.get(), &done] {
      std::vector<Conn*> all(raw->conns.begin(), raw->conns.end());
      for (Conn* c : all) c->Close();
      raw->sweep.cancel();
      done();
    });
  }
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return pending == 0; });
  }
  s_->EndServe({});
}

ServerStats Server::Stats() const {
  ServerStats st;
  st.Connections = s_->connections.load();
  st.ActiveRequests = s_->active.load();
  st.Requests = s_->begun.load(std::memory_order_relaxed);
  st.Tried = s_->tried.load(std::memory_order_relaxed);
  st.IdleConnections = s_->idle.load();
  st.Workers = s_->pool ? s_->pool->Threads() : 0;
  st.BusyWorkers = s_->pool ? s_->pool->Busy() : 0;
  return st;
}

}  // namespace kestrune::platform::http
