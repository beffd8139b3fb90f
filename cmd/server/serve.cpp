#include "cmd/server/serve.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "api/container.h"
#include "api/pkg/validator/validator.h"
#include "api/router.h"
#include "internal/infrastructure/config/settings.h"
#include "platform/log/log.h"
#include "platform/memory/trim.h"
#include "platform/sql/sql.h"

namespace kestrune::cmd::server {

namespace context = platform::context;
namespace errors = platform::errors;
namespace http = platform::http;
namespace log = platform::log;
namespace pkg = api::pkg;

namespace {

constexpr std::chrono::seconds kShutdownLimit{10};

// Captures SIGINT and SIGTERM while it lives: the first one cancels the stop
// context, later ones are absorbed. Destroying it gives the signals their
// default effect back (and cancels the context if no signal came).
class SignalCapture {
 public:
  SignalCapture() {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw errors::New("signal pipe: cannot be created");
    WriteFd().store(pipe_[1]);
    struct sigaction sa {};
    sa.sa_handler = &SignalCapture::OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
    watcher_ = std::thread([this] { Watch(); });
  }

  ~SignalCapture() {
    // Default effect first, so a signal from now on ends the process.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGINT, &dfl, nullptr);
    sigaction(SIGTERM, &dfl, nullptr);
    WriteFd().store(-1);
    char stop = 'q';
    (void)!::write(pipe_[1], &stop, 1);
    watcher_.join();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    cancel_();
  }

  const context::Context& ctx() const { return ctx_; }

 private:
  static std::atomic<int>& WriteFd() {
    static std::atomic<int> fd{-1};
    return fd;
  }
  static void OnSignal(int) {
    int saved = errno;
    int fd = WriteFd().load();
    if (fd >= 0) {
      char s = 's';
      (void)!::write(fd, &s, 1);
    }
    errno = saved;
  }
  void Watch() {
    for (;;) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(pipe_[0], &set);
      if (::select(pipe_[0] + 1, &set, nullptr, nullptr, nullptr) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      char buf[16];
      ssize_t n = ::read(pipe_[0], buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == 'q') return;
        cancel_();  // the first signal ends the stop context; the rest change nothing
      }
    }
  }

  context::Context ctx_;
  context::CancelFunc cancel_;
  int pipe_[2] = {-1, -1};
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::thread watcher_;
};

// The listener's result: written once, read at most once.
struct ListenResult {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  errors::Error err;
  void Put(errors::Error e) {
    std::lock_guard lock(mu);
    if (set) return;
    set = true;
    err = std::move(e);
    cv.notify_all();
  }
};

// The address as configured; PORT=0 asks the system for a free port, and the
// line then names the port bound, so whoever started the server (a test, a
// supervisor) learns where it listens without picking a port in advance.
std::string listeningAddr(const http::Server& server) {
  const std::string& addr = server.Addr();
  if (addr.size() >= 2 && addr.ends_with(":0")) return addr.substr(0, addr.size() - 1) + std::to_string(server.Port());
  return addr;
}

// Where a newcomer goes first: the application at the public URL, to
// register the owner. Said only while there is none to be registered
// against: after that, the advice would send people to a closed door.
std::string developmentWelcome(std::string_view publicURL) {
  std::string address(publicURL);
  if (!address.ends_with('/')) address += '/';
  return "Open " + address + " in a browser and register: the first account becomes the owner";
}

// Whether the database still waits for its owner; a failure to tell is
// logged and counts as no, since the hint is advice, not a part of serving.
bool awaitingOwner(const std::function<bool()>& needsOwner) {
  if (!needsOwner) return false;
  try {
    return needsOwner();
  } catch (const errors::Error& e) {
    log::Println("WARNING: could not tell whether the server has an owner: " + e.Text());
    return false;
  }
}

void listen(http::Server& server, ListenResult& result, const std::function<void()>& recordRunningInfo,
            const infrastructure::config::Settings& settings, const std::function<bool()>& needsOwner) {
  try {
    server.Listen();
  } catch (...) {
    // The listener thread's entry: the failure goes to the thread that waits
    // for the listener, which stops the server.
    result.Put(errors::FromCurrentException());
    return;
  }
  if (recordRunningInfo) {
    try {
      recordRunningInfo();
    } catch (const std::exception& e) {
      log::Println("WARNING: could not write the running-version file: " + errors::From(e).Text());
    }
  }
  log::Println("Kestrune " + settings.Version + " (" + settings.Environment + ") listening on " +
               listeningAddr(server) + ", public URL " + settings.PublicURL);
  // A development server is most often someone's first: say where to go.
  if (settings.Environment == "development" && awaitingOwner(needsOwner)) {
    log::Println(developmentWelcome(settings.PublicURL));
  }
  result.Put(server.Serve());
}

}  // namespace

std::unique_ptr<http::Server> newServer(const infrastructure::config::Settings& settings, http::Handler root,
                                        const http::Router& routes, bool keepsAnswers) {
  http::ServerOptions opt;
  opt.Immediate = [routes](const http::Request& r) { return routes.Immediate(r.Method, r.EscapedPathForRouting()); };
  if (keepsAnswers) {
    opt.Attempt = [routes](const http::Request& r) { return routes.TriedAtOnce(r.Method, r.EscapedPathForRouting()); };
  }
  opt.ReadHeaderTimeout = std::chrono::seconds(10);
  opt.ReadTimeout = std::chrono::seconds(30);
  opt.WriteTimeout = std::chrono::seconds(60);
  opt.IdleTimeout = std::chrono::seconds(120);
  return std::make_unique<http::Server>(":" + settings.Port, std::move(root), opt);
}

errors::Error shutdown(http::Server& server) {
  log::Println("shutting down...");
  return server.Shutdown(kShutdownLimit);
}

void closeDatabase(const std::function<void()>& close) {
  if (!close) return;
  try {
    close();
  } catch (const std::exception& e) {
    log::Println("error closing database: " + errors::From(e).Text());
  }
}

errors::Error serveUntilStopped(http::Server& server, const std::function<void()>& recordRunningInfo,
                                const std::function<void(const context::Context&)>& runSchedulers,
                                const infrastructure::config::Settings& settings,
                                const std::function<bool()>& needsOwner) {
  ListenResult result;  // outlives the stop context's callback below
  std::optional<SignalCapture> capture;
  capture.emplace();
  context::Context stop = capture->ctx();

  std::thread schedulers([&] {
    if (runSchedulers) runSchedulers(stop);
  });
  // However this returns: signals back to their default, runners awaited.
  struct Final {
    std::optional<SignalCapture>& capture;
    std::thread& schedulers;
    ~Final() {
      capture.reset();
      schedulers.join();
    }
  } final_step{capture, schedulers};

  stop.OnDone([&] {
    std::lock_guard lock(result.mu);
    result.cv.notify_all();
  });
  // What a burst of requests freed goes back to the system once it is over.
  platform::memory::IdleTrimmer trimmer([&server] { return server.Stats().Requests; });
  std::thread listener([&] { listen(server, result, recordRunningInfo, settings, needsOwner); });
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join_listener{listener};

  std::unique_lock lock(result.mu);
  result.cv.wait(lock, [&] { return result.set || stop.Done(); });
  if (result.set) return result.err;
  lock.unlock();
  errors::Error err = shutdown(server);
  if (err) {
    // Requests still running: end them rather than wait any longer.
    server.Close();
  }
  return err;
}

void serveContainer(const infrastructure::config::Settings& settings, const api::Container& container) {
  struct CloseLast {
    const std::function<void()>& close;
    ~CloseLast() { closeDatabase(close); }
  } close_last{container.close};

  pkg::validator::InitValidator();
  http::Router root = api::InitRoutes(*container.useCases, settings);
  // A request's statements follow one another on the connection its first
  // one took, on a pool with no limit, instead of each meeting every other
  // request's on the pool's lock.
  http::Handler handler = [routes = root.Handler()](http::ResponseWriter& w, http::Request& r) {
    platform::sql::ConnectionScope scope(r.Context());
    // The request leaves as it came: its context outlives the scope in
    // nothing the server keeps.
    struct Restore {
      http::Request& r;
      context::Context was;
      ~Restore() { r.SetContext(std::move(was)); }
    } restore{r, r.Context()};
    r.SetContext(scope.Context());
    routes(w, r);
  };
  std::unique_ptr<http::Server> server = newServer(settings, std::move(handler), root, container.keepsAnswers);
  std::shared_ptr<infrastructure::useCases::RecordRunningInfoUseCase> running =
      container.useCases->RecordRunningInfoUseCase;
  const std::function<void()> recordRunningInfo = [running] { running->Record(); };
  std::shared_ptr<api::UseCases> useCases = container.useCases;
  const std::function<bool()> needsOwner = [useCases] {
    return !useCases->CreateUserUseCase->RegistrationClosed(context::Background());
  };
  errors::Error err = serveUntilStopped(
      *server, recordRunningInfo, [useCases](const context::Context& ctx) { useCases->RunSchedulers(ctx); }, settings,
      needsOwner);
  if (err) {
    if (errors::Is(err, context::ErrDeadlineExceeded)) {
      // Handlers that ignore their cancelled context must not hold up the
      // exit; the process ends right after this.
      (void)server.release();
    }
    throw err;
  }
}

}  // namespace kestrune::cmd::server
