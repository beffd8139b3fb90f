#include "platform/http/workerpool.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kestrune::platform::http {

namespace {

// A worker that runs out of tasks keeps looking for a short while before it
// sleeps: under load the next task comes within microseconds, and waking a
// sleeping thread costs far more than that. Only a few spin at a time.
constexpr int kMaxSpinners = 2;
constexpr int kSpinRounds = 4000;
// How long a surplus thread waits for work before it ends.
constexpr std::chrono::seconds kIdleLimit{60};
// The queue is split so that submitters and workers do not all meet on one
// lock: each thread has a home part it pushes to and pops from first, and a
// worker whose part is empty takes from the others.
constexpr size_t kParts = 8;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Guards a part of the queue: held for a push or a pop only, so waiting
// threads spin instead of sleeping in the kernel.
class SpinLock {
 public:
  void lock() {
    for (;;) {
      if (!flag_.exchange(true, std::memory_order_acquire)) return;
      while (flag_.load(std::memory_order_relaxed)) CpuRelax();
    }
  }
  void unlock() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

// The part a thread calls home, handed out in turn as threads first ask.
std::atomic<size_t> next_part{0};
thread_local size_t tl_part = next_part.fetch_add(1) % kParts;

}  // namespace

struct WorkerPool::State : std::enable_shared_from_this<State> {
  struct Worker {
    std::thread thread;
    bool ended = false;  // under mu: the thread has left its loop
  };
  using WorkerIt = std::list<Worker>::iterator;

  struct alignas(64) Part {
    SpinLock lock;
    std::deque<std::function<void()>> tasks;  // under lock
    std::atomic<int64_t> size{0};             // tasks.size(), read without the lock
  };
  std::array<Part, kParts> parts;
  std::atomic<int64_t> queued{0};  // over every part

  // Sleeping and thread accounting.
  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable exit_cv;
  std::atomic<int> spinners{0};
  std::atomic<int64_t> sleepers{0};
  std::atomic<int64_t> available{0};  // threads not running a task
  std::atomic<int64_t> busy{0};
  std::atomic<bool> stopping{false};
  int min_threads = 1;
  int max_threads = 1;
  int64_t threads = 0;        // under mu: threads that have not left their loop
  std::list<Worker> workers;  // under mu
  // The last surplus thread that ended on its own. The next one to do so, or
  // Stop, joins it: at most one ended thread is ever left unjoined.
  std::thread retired;       // under mu
  bool stopped = false;      // under mu: Stop has run
  bool stopped_all = false;  // under mu: and joined every thread

  // Starts a thread (mu held); false when the system has none to give.
  bool Spawn() {
    auto it = workers.emplace(workers.end());
    ++threads;
    available.fetch_add(1);
    try {
      // The thread touches its entry only under mu, which is held here.
      it->thread = std::thread([self = shared_from_this(), it] { self->Loop(it); });
    } catch (const std::system_error&) {
      --threads;
      available.fetch_sub(1);
      workers.erase(it);
      return false;
    }
    return true;
  }

  bool TryPop(std::function<void()>& task) {
    if (queued.load() == 0) return false;
    for (size_t i = 0; i < kParts; ++i) {
      Part& p = parts[(tl_part + i) % kParts];
      if (p.size.load(std::memory_order_relaxed) == 0) continue;
      std::lock_guard lock(p.lock);
      if (p.tasks.empty()) continue;
      task = std::move(p.tasks.front());
      p.tasks.pop_front();
      p.size.fetch_sub(1, std::memory_order_relaxed);
      queued.fetch_sub(1);
      return true;
    }
    return false;
  }

  bool Spin() {
    if (spinners.fetch_add(1) >= kMaxSpinners) {
      spinners.fetch_sub(1);
      return false;
    }
    bool found = false;
    for (int i = 0; i < kSpinRounds && !found; ++i) {
      found = queued.load(std::memory_order_relaxed) > 0;
      if (!found) CpuRelax();
    }
    spinners.fetch_sub(1);
    return found;
  }

  void Wake() {
    if (sleepers.load() == 0) return;
    { std::lock_guard lock(mu); }  // a sleeper is either waiting or will see the task
    work_cv.notify_one();
  }

  // Sees that the queued tasks find threads: starts one when too few are
  // free, else wakes a sleeping one. Runs after queued went up (Submit) or
  // available went down (a thread taking up a task), each change made before
  // looking at the other count: of a task submitted while the last free
  // thread takes up another, one side always sees that a thread is needed.
  void Dispatch() {
    if (available.load() < queued.load()) {
      std::lock_guard lock(mu);
      if (threads < max_threads && !stopping.load() && available.load() < queued.load() && Spawn()) return;
    }
    if (spinners.load() == 0) Wake();
  }

  void Run(std::function<void()>& task) {
    available.fetch_sub(1);
    busy.fetch_add(1);
    if (stopping.load()) {
      // Stop waits for the threads that are not running a task.
      std::lock_guard lock(mu);
      exit_cv.notify_all();
    }
    if (queued.load() > 0) Dispatch();
    task();
    task = nullptr;  // release what the task holds before looking again
    busy.fetch_sub(1);
    available.fetch_add(1);
  }

  void Loop(WorkerIt me) {
    std::function<void()> task;
    for (;;) {
      if (TryPop(task)) {
        Run(task);
        continue;
      }
      // Tasks submitted before Stop still run.
      if (stopping.load() && queued.load() == 0) break;
      if (Spin()) continue;
      std::unique_lock lock(mu);
      sleepers.fetch_add(1);
      bool timed_out = !work_cv.wait_for(lock, kIdleLimit, [&] { return queued.load() > 0 || stopping.load(); });
      sleepers.fetch_sub(1);
      if (timed_out && threads > min_threads) {
        // Leaving lowers available before looking at the queue, the reverse
        // of Submit, so a task submitted meanwhile finds a thread.
        available.fetch_sub(1);
        if (queued.load() == 0) {
          Retire(me, lock);
          return;
        }
        available.fetch_add(1);
      }
    }
    std::lock_guard lock(mu);
    available.fetch_sub(1);
    --threads;
    me->ended = true;
    exit_cv.notify_all();
  }

  // A surplus thread leaves while the pool runs on: it takes the place of
  // the one that left before it, which it joins.
  void Retire(WorkerIt me, std::unique_lock<std::mutex>& lock) {
    --threads;
    std::thread previous = std::exchange(retired, std::move(me->thread));
    workers.erase(me);
    exit_cv.notify_all();
    lock.unlock();
    if (previous.joinable()) previous.join();
  }
};

WorkerPool::WorkerPool(int min_threads, int max_threads) : s_(std::make_shared<State>()) {
  if (min_threads < 1) min_threads = 1;
  if (max_threads < min_threads) max_threads = min_threads;
  s_->min_threads = min_threads;
  s_->max_threads = max_threads;
  std::lock_guard lock(s_->mu);
  // Fewer threads than asked for will do: the pool grows when work comes.
  for (int i = 0; i < min_threads && s_->Spawn(); ++i) {
  }
  if (s_->threads == 0) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "worker pool: no thread can be started");
  }
}

WorkerPool::~WorkerPool() { Stop(std::chrono::nanoseconds::zero()); }

bool WorkerPool::Stop(std::chrono::nanoseconds grace) {
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  bool bounded = grace < Clock::time_point::max() - now;
  auto deadline = bounded ? now + grace : Clock::time_point::max();
  std::unique_lock lock(s_->mu);
  if (s_->stopped) return s_->stopped_all;
  s_->stopping = true;
  s_->work_cv.notify_all();
  auto ended = [&] { return s_->threads == 0; };
  if (bounded) {
    s_->exit_cv.wait_until(lock, deadline, ended);
  } else {
    s_->exit_cv.wait(lock, ended);
  }
  // Past the grace only threads inside a task go on; the others are leaving
  // (or taking up a queued task) and are waited for.
  s_->exit_cv.wait(lock, [&] { return s_->threads == s_->busy.load(); });
  std::thread retired = std::move(s_->retired);
  std::vector<std::thread> done;
  bool all = true;
  for (auto it = s_->workers.begin(); it != s_->workers.end();) {
    if (it->ended) {
      done.push_back(std::move(it->thread));
      it = s_->workers.erase(it);
    } else {
      // Its entry stays: the thread marks it when its task returns, and the
      // state it holds keeps the list alive until then.
      it->thread.detach();
      all = false;
      ++it;
    }
  }
  s_->stopped = true;
  s_->stopped_all = all;
  lock.unlock();
  if (retired.joinable()) retired.join();
  for (auto& t : done) t.join();
  return all;
}

void WorkerPool::Submit(std::function<void()> task) {
  {
    auto& p = s_->parts[tl_part];
    std::lock_guard lock(p.lock);
    p.tasks.push_back(std::move(task));
    p.size.fetch_add(1, std::memory_order_relaxed);
  }
  s_->queued.fetch_add(1);
  s_->Dispatch();
}

int64_t WorkerPool::Threads() const {
  std::lock_guard lock(s_->mu);
  return s_->threads;
}

int64_t WorkerPool::Busy() const { return s_->busy.load(); }

int64_t WorkerPool::Queued() const { return s_->queued.load(); }

}  // namespace kestrune::platform::http
