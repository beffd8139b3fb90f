/*
 * Runs a child program with piped standard streams and lets a test wait on its output. The
 * constructor forks and starts a pump thread, which feeds the input, collects both outputs and at
 * last reaps the child. The captured text, the closed flags and the exit state are shared under
 * one mutex; the pump announces changes on a condition variable, and the waiting methods sleep on
 * it. The free functions prepare a child server's environment, choose a port and read the bound
 * port from its log.
 */
#include "testsupport/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <tuple>

extern char** environ;

namespace kestrune::testsupport {

namespace {

// The -1 left behind is how Pump knows that a stream is finished, and it makes a second call do
// nothing.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Close-on-exec keeps these ends out of other children: a sibling holding a copy of a write end
// would keep the reader from ever seeing end of file.
void MakePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
}

// Writing to the standard input of a child that has already ended must give
// EPIPE, not end the test program.
void IgnoreSigpipeOnce() {
  static const bool done = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

}  // namespace

// Waits for text that follows the port, so the number has arrived in full when it is read. From "
// listening on :41873, public URL " it takes the digits between colon and comma, 41873; any other
// character there gives 0.
int ListeningPort(Process& server, std::optional<std::chrono::milliseconds> limit) {
  constexpr std::string_view kMarker = " listening on ";
  if (!server.WaitForStderr(", public URL ", limit)) return 0;
  std::string err = server.Stderr();
  size_t at = err.find(kMarker);
  if (at == std::string::npos) return 0;
  size_t colon = err.find(':', at + kMarker.size());
  size_t comma = err.find(',', at + kMarker.size());
  if (colon == std::string::npos || comma == std::string::npos || colon > comma) return 0;
  int port = 0;
  for (size_t i = colon + 1; i < comma; ++i) {
    if (err[i] < '0' || err[i] > '9') return 0;
    port = port * 10 + (err[i] - '0');
  }
  return port;
}

std::map<std::string, std::string> ServerEnv(const std::string& dir, const std::string& environment) {
  std::map<std::string, std::string> env = {
      {"PORT", "0"},
      {"ENVIRONMENT", environment},
      {"PUBLIC_URL", "http://localhost:8080"},
      {"JWT_SECRET", "k3stRune-test-secret-0123456789abcdefXYZ"},
      {"SMTP_LOGIN", "mailer"},
      {"SMTP_SENDER", "cms@example.com"},
      {"SMTP_PASSWORD", "mail-password"},
      {"SMTP_HOST", "localhost"},
      {"SMTP_PORT", "2525"},
      {"DB_FILE", dir + "/kestrune.db"},
      {"UPLOAD_DIR", dir + "/uploads"},
  };
  // The map replaces the child's whole environment, so the sanitizer's options have to be carried
  // over by hand.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env.emplace("ASAN_OPTIONS", asan);
  return env;
}

int FreePort() {
  // The kernel's range for binds of port 0; Linux's default when unreadable.
  int low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int high = 0;
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  // With a low end of 32768 the candidates run from 20480 to 32767. The floor of 1024 keeps out
  // the ports that normally need privileges.
  const int first = std::max(1024, low - 12288);
  if (first >= low) throw std::runtime_error("no ports below the kernel's range for port 0");
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> port(first, low - 1);
  for (int tries = 0; tries < 200; ++tries) {
    const int candidate = port(pick);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);  // as the child binds
    addr.sin_port = htons(static_cast<uint16_t>(candidate));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return candidate;
  }
  throw std::runtime_error("no free port below the kernel's range for port 0");
}

std::map<std::string, std::string> Environ() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    // Only the first '=' splits, so "A=b=c" gives A the value "b=c". Of two entries with the same
    // name the first is kept.
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

Process::Process(const std::string& binary, const ProcessOptions& options)
    : input_(options.input), timeout_(options.timeout) {
  IgnoreSigpipeOnce();

  // Everything the child needs is prepared before fork: after it, the child
  // may only make async-signal-safe calls.
  std::vector<std::string> argStrings;
  argStrings.push_back(binary);
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // The pointers lead into argStrings, so they are taken only once it is complete: a later
  // push_back could move the strings. The environment below is built in the same order.
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStrings;
  std::vector<char*> envp;
  if (options.env) {
    for (const auto& [k, v] : *options.env) envStrings.push_back(k + "=" + v);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char** childEnv = options.env ? envp.data() : environ;
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  static constexpr char kExecFailed[] = "testsupport: cannot execute the program\n";
  static constexpr char kChdirFailed[] = "testsupport: cannot enter the working directory\n";

  int out[2], err[2], in[2];
  MakePipe(out);
  MakePipe(err);
  MakePipe(in);

  pid_ = ::fork();
  if (pid_ < 0) {
    const int e = errno;
    for (int fd : {out[0], out[1], err[0], err[1], in[0], in[1]}) ::close(fd);
    throw std::runtime_error(std::string("fork: ") + std::strerror(e));
  }
  if (pid_ == 0) {
    // An ignored signal stays ignored across execve, so the child is given the default back.
    std::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    if (cwd && ::chdir(cwd) != 0) {
      // Goes to the child's standard error, which is captured, so the test can read why the status
      // is 127. The length leaves out the terminating zero.
      ssize_t ignored = ::write(STDERR_FILENO, kChdirFailed, sizeof kChdirFailed - 1);
      (void)ignored;
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), childEnv);
    ssize_t ignored = ::write(STDERR_FILENO, kExecFailed, sizeof kExecFailed - 1);
    (void)ignored;
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(in[0]);
  // The child's ends had to be closed first: as long as the parent holds a write end itself, an
  // output pipe never reports end of file.
  outFd_ = out[0];
  errFd_ = err[0];
  inFd_ = in[1];
  // Non-blocking, so that feeding a child that is busy writing never stops
  // the pump from draining that child's output.
  if (input_.empty()) {
    // With nothing to send, the child sees end of file on its input at once.
    CloseFd(inFd_);
  } else {
    ::fcntl(inFd_, F_SETFL, ::fcntl(inFd_, F_GETFL) | O_NONBLOCK);
  }
  pump_ = std::thread([this] { Pump(); });
}

Process::~Process() {
  {
    std::unique_lock lock(mu_);
    // Pump reaps under this same lock, so while exited_ is false the process id still belongs to
    // the child.
    if (!exited_) ::kill(pid_, SIGKILL);
  }
  if (pump_.joinable()) pump_.join();
}

// Runs until both outputs have reached end of file, then reaps the child. Once started, this
// thread alone touches the three descriptors, so the lock is needed only for the text and the
// flags.
void Process::Pump() {
  size_t written = 0;
  char buf[65536];
  while (outFd_ >= 0 || errFd_ >= 0) {
    pollfd fds[3];
    int n = 0;
    // Closed streams are left out of the poll set, so positions shift: with standard output
    // closed, standard error is entry 0 and input entry 1. An index of -1 means not polled.
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outFd_ >= 0) {
      outIdx = n;
      fds[n++] = {outFd_, POLLIN, 0};
    }
    if (errFd_ >= 0) {
      errIdx = n;
      fds[n++] = {errFd_, POLLIN, 0};
    }
    if (inFd_ >= 0) {
      inIdx = n;
      fds[n++] = {inFd_, POLLOUT, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inIdx >= 0 && fds[inIdx].revents) {
      const ssize_t w = ::write(inFd_, input_.data() + written, input_.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // Any other error, such as EPIPE from a child that closed its input, counts as everything
      // written: the pipe is closed and reading the output goes on.
      if (w < 0 && errno != EINTR && errno != EAGAIN) written = input_.size();
      if (written >= input_.size()) CloseFd(inFd_);
    }
    for (auto [idx, fd, text, closed] :
         {std::tuple{outIdx, &outFd_, &out_, &outClosed_}, std::tuple{errIdx, &errFd_, &err_, &errClosed_}}) {
      // Hang-up sets revents as well; read then gives what is left in the pipe and finally 0,
      // which closes the stream.
      if (idx < 0 || !fds[idx].revents) continue;
      const ssize_t r = ::read(*fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (r > 0) {
        text->append(buf, static_cast<size_t>(r));
      } else {
        CloseFd(*fd);
        *closed = true;
      }
      cv_.notify_all();
    }
  }
  CloseFd(inFd_);
  // Wait without reaping first, so that a kill under the lock never reaches
  // a process id the system has already handed to someone else.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  // Reaping and setting exited_ under one lock makes them a single step for the methods that send
  // signals.
  std::lock_guard lock(mu_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  rawStatus_ = status;
  exited_ = true;
  cv_.notify_all();
}

void Process::Signal(int sig) const {
  std::lock_guard lock(mu_);
  if (!exited_) ::kill(pid_, sig);
}

bool Process::WaitFor(bool onStdout, std::string_view text, std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(mu_);
  auto ready = [&] {
    const std::string& s = onStdout ? out_ : err_;
    return s.find(text) != std::string::npos || (onStdout ? outClosed_ : errClosed_);
  };
  if (limit) {
    cv_.wait_for(lock, *limit, ready);
  } else {
    cv_.wait(lock, ready);
  }
  // Searched again because the wait also ends on a closed stream or a passed limit. Text that came
  // before the close still counts.
  return (onStdout ? out_ : err_).find(text) != std::string::npos;
}

bool Process::WaitForStdout(std::string_view text, std::optional<std::chrono::milliseconds> limit) {
  return WaitFor(true, text, limit);
}

bool Process::WaitForStderr(std::string_view text, std::optional<std::chrono::milliseconds> limit) {
  return WaitFor(false, text, limit);
}

std::optional<std::string> Process::WaitForStdoutLine(std::string_view text,
                                                      std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(mu_);
  std::optional<std::string> line;
  auto ready = [&] {
    size_t at = out_.find(text);
    // The line feed is looked for after the match, so a line that is still being written keeps the
    // wait going, and one cut off by the end of the stream is not returned.
    size_t end = at == std::string::npos ? at : out_.find('\n', at);
    if (end != std::string::npos) {
      size_t start = out_.rfind('\n', at);
      start = start == std::string::npos ? 0 : start + 1;
      line = out_.substr(start, end - start);
      return true;
    }
    return outClosed_;
  };
  if (limit) {
    cv_.wait_for(lock, *limit, ready);
  } else {
    cv_.wait(lock, ready);
  }
  return line;
}

std::string Process::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

// May be called again: later calls find exited_ set and the pump already joined, and give the same
// outcome.
ProcessResult Process::Wait(std::optional<std::chrono::milliseconds> limit) {
  if (!limit) limit = timeout_;
  {
    std::unique_lock lock(mu_);
    if (limit) {
      if (!cv_.wait_for(lock, *limit, [&] { return exited_; })) {
        timedOut_ = true;
        ::kill(pid_, SIGKILL);
      }
    }
    // No limit here, since after the kill only the pump's record of the end is awaited. exited_ is
    // set after reading has stopped, so the captured text no longer changes.
    cv_.wait(lock, [&] { return exited_; });
  }
  if (pump_.joinable()) pump_.join();
  ProcessResult r;
  std::lock_guard lock(mu_);
  // The raw status holds either an exit code or a signal; the field that does not apply keeps its
  // default of -1 or 0.
  if (WIFEXITED(rawStatus_)) r.status = WEXITSTATUS(rawStatus_);
  if (WIFSIGNALED(rawStatus_)) r.signal = WTERMSIG(rawStatus_);
  r.timedOut = timedOut_;
  r.out = out_;
  r.err = err_;
  return r;
}

ProcessResult RunProcess(const std::string& binary, const ProcessOptions& options) {
  Process p(binary, options);
  return p.Wait();
}

}  // namespace kestrune::testsupport
