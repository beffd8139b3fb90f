#pragma once
// Running a program under test as a child process: arguments, environment,
// working directory and standard input are chosen by the test; standard
// output and standard error are captured while it runs (so a chatty child
// never blocks on a full pipe), and the test can wait for a given text to
// appear before it talks to the child or signals it.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrune::testsupport {

struct ProcessOptions {
  std::vector<std::string> args;  // after the program name
  // The whole environment of the child; nullopt passes the test's own.
  std::optional<std::map<std::string, std::string>> env;
  std::string cwd;    // empty: the test's working directory
  std::string input;  // written to standard input, which is then closed
  // A safety limit: the child is killed when it runs longer (reported as
  // timedOut). It guards the suite against hangs; it is not a measurement.
  std::optional<std::chrono::milliseconds> timeout;
};

struct ProcessResult {
  int status = -1;  // the exit status, or -1 when a signal ended the child
  int signal = 0;   // the signal that ended it, or 0
  bool timedOut = false;
  std::string out;
  std::string err;
};

class Process {
 public:
  // Starts binary; throws std::runtime_error when it cannot be started (a
  // program that cannot be executed ends with status 127 instead).
  Process(const std::string& binary, const ProcessOptions& options);
  // Kills the child if it still runs and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;

  // Waits until standard output (or standard error) holds text, or the child
  // has closed it, or the limit passes. Returns whether the text appeared.
  bool WaitForStdout(std::string_view text, std::optional<std::chrono::milliseconds> limit = std::nullopt);
  bool WaitForStderr(std::string_view text, std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Waits until standard output holds a whole line (ended by a line feed)
  // containing text, and gives that line without its line feed; nothing when
  // the child closed standard output first or the limit passed.
  std::optional<std::string> WaitForStdoutLine(std::string_view text,
                                               std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // The output captured so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits for the child to end (killing it after limit, if given, or after
  // the options' timeout) and returns its outcome and whole output.
  ProcessResult Wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  bool WaitFor(bool onStdout, std::string_view text, std::optional<std::chrono::milliseconds> limit);
  void Pump();

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1, inFd_ = -1;
  std::string input_;
  std::optional<std::chrono::milliseconds> timeout_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool outClosed_ = false, errClosed_ = false, exited_ = false;
  int rawStatus_ = 0;
  bool timedOut_ = false;
  std::thread pump_;
};

// Starts binary, waits for it and returns the outcome.
ProcessResult RunProcess(const std::string& binary, const ProcessOptions& options);

// The port a child server started with PORT=0 bound: waits for its
// listening line ("... listening on :PORT, public URL ...") on standard
// error. 0 when the child ended or the limit passed without one.
// A TCP port that was free a moment ago, for a child server whose settings
// must name its own address before it starts (a relying party's origin, a
// public URL checked against request origins). It lies below the kernel's
// range for binds of port 0, so none of the servers that every other test
// starts on port 0 (reading it back with ListeningPort) can take it before
// the child binds it.
int FreePort();

int ListeningPort(Process& server, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The whole environment of a child server on SQLite in dir: PORT=0 (see
// ListeningPort), the given environment name, a public URL on port 8080 and
// mail settings that are valid but never used.
std::map<std::string, std::string> ServerEnv(const std::string& dir, const std::string& environment);

// The test's own environment, to copy and adjust for a child.
std::map<std::string, std::string> Environ();

}  // namespace kestrune::testsupport
