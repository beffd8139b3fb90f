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

#include "platform/sched/blocking.h"
#include "platform/sched/relax.h"
#include "platform/sched/spinlock.h"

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
// lock: each thread pushes to a home part, and a worker takes the oldest
// task at the head of any part. Tasks are numbered as they come, so the
// parts together still serve them in about the order they came: while every
// place is taken, a task that only ever lost to its home part's newer ones
// would wait for as long as the load lasts.
constexpr size_t kParts = 8;
constexpr uint64_t kEmpty = UINT64_MAX;

// The part a thread calls home, handed out in turn as threads first ask.
std::atomic<size_t> next_part{0};
thread_local size_t tl_part = next_part.fetch_add(1) % kParts;
// Whether this worker thread is running a task: a marked wait outside one
// (while a finished task's captures are released, say) holds no place.
thread_local bool tl_in_task = false;
thread_local bool tl_lent = false;

}  // namespace

struct WorkerPool::State : std::enable_shared_from_this<State>, sched::Observer {
  struct Worker {
    std::thread thread;
    bool ended = false;  // under mu: the thread has left its loop
  };
  using WorkerIt = std::list<Worker>::iterator;

  struct Queued {
    uint64_t ticket;
    std::function<void()> fn;
  };
  struct alignas(64) Part {
    sched::SpinLock lock;                // held for a push or a pop only
    std::deque<Queued> tasks;            // under lock
    std::atomic<uint64_t> head{kEmpty};  // the ticket of tasks.front(), read without the lock
  };
  std::array<Part, kParts> parts;
  std::atomic<uint64_t> tickets{0};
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

  // Places for running tasks: running counts the tasks that hold one (a
  // task back from a wait takes its place even when that goes over the
  // limit); extra is what the stall watch adds to max_running.
  int64_t max_running = 1;
  // Queued tasks with no task started for this long: the running ones are
  // taken to wait where nobody said, and one more may run.
  std::chrono::milliseconds stall_limit = WorkerPool::kStallLimit;
  std::atomic<int64_t> running{0};
  std::atomic<int64_t> extra{0};
  std::atomic<uint64_t> started{0};
  std::thread watch;                       // started when max_running < max_threads
  std::condition_variable watch_cv;        // under mu
  std::atomic<bool> watch_resting{false};  // the watch waits untimed for a stall
  int64_t threads = 0;                     // under mu: threads that have not left their loop
  std::list<Worker> workers;               // under mu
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

  // Once Stop has begun the queued tasks run on whatever threads there are.
  int64_t Limit() const {
    if (stopping.load(std::memory_order_relaxed)) return max_threads;
    return max_running + extra.load(std::memory_order_relaxed);
  }
  bool PlaceFree() const { return running.load() < Limit(); }

  bool TakePlace() {
    int64_t r = running.load();
    while (r < Limit()) {
      if (running.compare_exchange_weak(r, r + 1)) return true;
    }
    return false;
  }

  bool TryPop(std::function<void()>& task) {
    if (queued.load() == 0) return false;
    if (!TakePlace()) return false;
    if (Pop(task)) return true;
    running.fetch_sub(1);
    return false;
  }

  bool Pop(std::function<void()>& task) {
    for (;;) {
      Part* oldest = nullptr;
      uint64_t first = kEmpty;
      for (auto& p : parts) {
        uint64_t h = p.head.load(std::memory_order_relaxed);
        if (h < first) {
          first = h;
          oldest = &p;
        }
      }
      if (!oldest) return false;
      std::lock_guard lock(oldest->lock);
      // Another worker may have taken it meanwhile: then look again.
      if (oldest->tasks.empty()) continue;
      task = std::move(oldest->tasks.front().fn);
      oldest->tasks.pop_front();
      oldest->head.store(oldest->tasks.empty() ? kEmpty : oldest->tasks.front().ticket, std::memory_order_relaxed);
      queued.fetch_sub(1);
      return true;
    }
  }

  bool Spin() {
    if (spinners.fetch_add(1) >= kMaxSpinners) {
      spinners.fetch_sub(1);
      return false;
    }
    // While every place is taken the next task goes to whichever running
    // task ends first, on its own thread: looking on would only take a
    // processor from the running ones.
    bool found = false;
    for (int i = 0; i < kSpinRounds && !found && PlaceFree(); ++i) {
      found = queued.load(std::memory_order_relaxed) > 0;
      if (!found) sched::Relax();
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
  // Only as many threads as there are free places are needed.
  void Dispatch() {
    auto wanted = [&] { return std::min(queued.load(), Limit() - running.load()); };
    if (wanted() <= 0) {
      if (watch_resting.load()) {
        std::lock_guard lock(mu);
        watch_cv.notify_all();
      }
      return;
    }
    if (available.load() < wanted()) {
      std::lock_guard lock(mu);
      if (threads < max_threads && !stopping.load() && available.load() < wanted() && Spawn()) return;
    }
    if (spinners.load() == 0) Wake();
  }

  // sched::Observer: a task's marked wait lends its place.
  void Blocked() override {
    if (!tl_in_task) return;
    tl_lent = true;
    running.fetch_sub(1);
    if (queued.load() > 0) Dispatch();
  }
  void Unblocked() override {
    if (!tl_lent) return;
    tl_lent = false;
    running.fetch_add(1);
  }

  // Lets one more task run while tasks are queued and none starts, and
  // takes that back once they start again.
  void Watch() {
    std::unique_lock lock(mu);
    uint64_t seen = started.load();
    while (!stopping.load()) {
      if (queued.load() == 0 || PlaceFree()) {
        if (queued.load() == 0) extra.store(0);
        watch_resting.store(true);
        watch_cv.wait(lock, [&] { return stopping.load() || (queued.load() > 0 && !PlaceFree()); });
        watch_resting.store(false);
        seen = started.load();
        continue;
      }
      watch_cv.wait_for(lock, stall_limit, [&] { return stopping.load(); });
      if (stopping.load()) break;
      uint64_t now = started.load();
      if (now != seen) {
        if (extra.load() > 0) extra.fetch_sub(1);
      } else if (queued.load() > 0 && !PlaceFree()) {
        extra.fetch_add(1);
        lock.unlock();
        Dispatch();
        lock.lock();
      }
      seen = started.load();
    }
  }

  void Run(std::function<void()>& task) {
    available.fetch_sub(1);
    busy.fetch_add(1);
    if (stopping.load()) {
      // Stop waits for the threads that are not running a task.
      std::lock_guard lock(mu);
      exit_cv.notify_all();
    }
    started.fetch_add(1, std::memory_order_relaxed);
    if (queued.load() > 0) Dispatch();
    tl_in_task = true;
    task();
    tl_in_task = false;
    running.fetch_sub(1);
    task = nullptr;  // release what the task holds before looking again
    busy.fetch_sub(1);
    available.fetch_add(1);
  }

  void Loop(WorkerIt me) {
    sched::SetObserver(this);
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
      bool timed_out =
          !work_cv.wait_for(lock, kIdleLimit, [&] { return (queued.load() > 0 && PlaceFree()) || stopping.load(); });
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

WorkerPool::WorkerPool(int min_threads, int max_threads, int max_running, std::chrono::milliseconds stall_limit)
    : s_(std::make_shared<State>()) {
  if (min_threads < 1) min_threads = 1;
  if (max_threads < min_threads) max_threads = min_threads;
  if (max_running < 1 || max_running > max_threads) max_running = max_threads;
  s_->min_threads = min_threads;
  s_->max_threads = max_threads;
  s_->max_running = max_running;
  s_->stall_limit = stall_limit;
  std::lock_guard lock(s_->mu);
  // Fewer threads than asked for will do: the pool grows when work comes.
  for (int i = 0; i < min_threads && s_->Spawn(); ++i) {
  }
  if (s_->threads == 0) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "worker pool: no thread can be started");
  }
  // Without a watch a limited pool would wait for unmarked waits for good.
  if (max_running < max_threads) s_->watch = std::thread([s = s_.get()] { s->Watch(); });
}

WorkerPool::~WorkerPool() { Stop(std::chrono::nanoseconds::zero()); }

bool WorkerPool::Stop(std::chrono::nanoseconds grace) {
  sched::AssertMayWait();  // for the tasks to end
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  bool bounded = grace < Clock::time_point::max() - now;
  auto deadline = bounded ? now + grace : Clock::time_point::max();
  std::unique_lock lock(s_->mu);
  if (s_->stopped) return s_->stopped_all;
  s_->stopping = true;
  s_->work_cv.notify_all();
  s_->watch_cv.notify_all();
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
  std::thread watch = std::move(s_->watch);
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
  if (watch.joinable()) watch.join();
  for (auto& t : done) t.join();
  return all;
}

void WorkerPool::Submit(std::function<void()> task) {
  {
    auto& p = s_->parts[tl_part];
    std::lock_guard lock(p.lock);
    uint64_t ticket = s_->tickets.fetch_add(1, std::memory_order_relaxed);
    p.tasks.push_back({ticket, std::move(task)});
    if (p.tasks.size() == 1) p.head.store(ticket, std::memory_order_relaxed);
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

int64_t WorkerPool::Running() const { return s_->running.load(); }

bool WorkerPool::TakePlace() { return s_->queued.load() == 0 && s_->TakePlace(); }

void WorkerPool::ReleasePlace() {
  s_->running.fetch_sub(1);
  if (s_->queued.load() > 0) s_->Dispatch();
}

}  // namespace kestrune::platform::http
