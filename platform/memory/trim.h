#pragma once
// Gives memory freed after a burst of work back to the system.
//
// glibc keeps what a thread's arena has freed for that thread's next
// allocations; after a burst of requests on a few dozen worker threads that
// is most of the process's resident memory, and it stays resident until the
// arena's top happens to shrink. malloc_trim returns every free page of
// every arena at once, which costs a walk of the free lists: cheap every few
// seconds, not after every request.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace kestrune::platform::memory {

// Sets the allocator up for a long-running server, before other threads
// start:
// - at most one arena per processor (glibc allows eight per processor, one
//   per thread as threads come): with workers that come and go, each new
//   arena otherwise keeps the high-water mark of the threads that used it;
// - blocks of 256 KiB and more (decoded images, long bodies) mapped on their
//   own and given back when freed. glibc otherwise raises that bound to the
//   largest block freed so far, up to 32 MiB, after which every decoded image
//   stays in the arenas for good;
// - an arena whose free top passes 1 MiB gives it back.
void TuneAllocator();

// Returns free memory to the system now; true when some was returned.
bool TrimNow();

struct TrimOptions {
  // How often the activity counter is looked at.
  std::chrono::milliseconds Every{2000};
  // Under steady work, trim at most this often: the work keeps what it
  // needs, but what a past peak left behind goes back.
  std::chrono::milliseconds BusyEvery{30000};
};

// Calls trim once work has stopped after a burst (activity() unchanged
// since the last look after it had moved), and at most every BusyEvery while
// work goes on. activity() is any counter that grows with the work done,
// such as the requests served. The thread ends with the object.
class IdleTrimmer {
 public:
  IdleTrimmer(std::function<int64_t()> activity, TrimOptions options = {}, std::function<bool()> trim = TrimNow);
  ~IdleTrimmer();
  IdleTrimmer(const IdleTrimmer&) = delete;
  IdleTrimmer& operator=(const IdleTrimmer&) = delete;

  // One look, as the thread makes it every Every; now is the time of the
  // look. Public so that tests can drive it without the thread (see Manual).
  void Look(std::chrono::steady_clock::time_point now);

  // A trimmer without its own thread, for tests that drive Look.
  struct Manual {};
  IdleTrimmer(Manual, std::function<int64_t()> activity, TrimOptions options, std::function<bool()> trim);

  int64_t Trims() const { return trims_; }

 private:
  void Run();

  std::function<int64_t()> activity_;
  TrimOptions options_;
  std::function<bool()> trim_;
  int64_t seen_ = 0;
  bool moved_ = false;
  std::chrono::steady_clock::time_point last_trim_{};
  int64_t trims_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kestrune::platform::memory
