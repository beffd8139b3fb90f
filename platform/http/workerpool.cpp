#include "platform/http/workerpool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kestrune::platform::http {

namespace {

// A worker that runs out of tasks keeps looking for a short while before it
// sleeps: under load the next task comes within microseconds, and waking a
// sleeping thread costs far more than that. Only a few spin at a time.
constexpr int kMaxSpinners = 2;
constexpr int kSpinRounds = 4000;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Guards the queue: held for a push or a pop only, so waiting threads spin
// instead of sleeping in the kernel.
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

}  // namespace

struct WorkerPool::State : std::enable_shared_from_this<State> {
  SpinLock qlock;
  std::deque<std::function<void()>> queue;  // under qlock
  std::atomic<int64_t> queued{0};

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
  int64_t threads = 0;  // under mu

  void Spawn() {  // mu held
    ++threads;
    available.fetch_add(1);
    std::thread([self = shared_from_this()] { self->Loop(); }).detach();
  }

  bool TryPop(std::function<void()>& task) {
    if (queued.load() == 0) return false;
    std::lock_guard lock(qlock);
    if (queue.empty()) return false;
    task = std::move(queue.front());
    queue.pop_front();
    queued.fetch_sub(1);
    return true;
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

  void Run(std::function<void()>& task) {
    available.fetch_sub(1);
    busy.fetch_add(1);
    // More work waiting and nobody looking for it: pass the wake-up on.
    if (queued.load() > 0 && spinners.load() == 0) Wake();
    task();
    task = nullptr;  // release what the task holds before looking again
    busy.fetch_sub(1);
    available.fetch_add(1);
  }

  void Loop() {
    std::function<void()> task;
    for (;;) {
      if (TryPop(task)) {
        Run(task);
        continue;
      }
      if (stopping.load()) break;
      if (Spin()) continue;
      std::unique_lock lock(mu);
      sleepers.fetch_add(1);
      bool timed_out =
          !work_cv.wait_for(lock, std::chrono::seconds(60), [&] { return queued.load() > 0 || stopping.load(); });
      sleepers.fetch_sub(1);
      if (timed_out && threads > min_threads) {
        if (queued.load() == 0) break;
      }
    }
    std::lock_guard lock(mu);
    available.fetch_sub(1);
    --threads;
    exit_cv.notify_all();
  }
};

WorkerPool::WorkerPool(int min_threads, int max_threads) : s_(std::make_shared<State>()) {
  if (min_threads < 1) min_threads = 1;
  if (max_threads < min_threads) max_threads = min_threads;
  s_->min_threads = min_threads;
  s_->max_threads = max_threads;
  std::lock_guard lock(s_->mu);
  for (int i = 0; i < min_threads; ++i) s_->Spawn();
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(s_->mu);
  s_->stopping = true;
  s_->work_cv.notify_all();
  // Wait for the threads that are not running a task; a task that never
  // returns must not hold up the owner.
  s_->exit_cv.wait(lock, [&] { return s_->threads == s_->busy.load(); });
}

void WorkerPool::Submit(std::function<void()> task) {
  {
    std::lock_guard lock(s_->qlock);
    s_->queue.push_back(std::move(task));
  }
  int64_t queued = s_->queued.fetch_add(1) + 1;
  if (s_->available.load() < queued) {
    std::lock_guard lock(s_->mu);
    if (s_->threads < s_->max_threads && !s_->stopping.load() && s_->available.load() < s_->queued.load()) {
      s_->Spawn();
      return;
    }
  }
  if (s_->spinners.load() == 0) s_->Wake();
}

int64_t WorkerPool::Threads() const {
  std::lock_guard lock(s_->mu);
  return s_->threads;
}

int64_t WorkerPool::Busy() const { return s_->busy.load(); }

int64_t WorkerPool::Queued() const { return s_->queued.load(); }

}  // namespace kestrune::platform::http
