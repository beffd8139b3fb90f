#pragma once
// A pool of threads for blocking work that grows when every thread is busy
// (up to a maximum) and lets surplus threads go after a minute without work.
//
// At most max_running tasks run at once outside their waits: more runnable
// threads than processors only take turns on them, and every turn costs a
// switch, cold caches and contended allocator locks. A task that waits in a
// marked stretch (sched::Blocking) lends its place to the next task for as
// long as it waits, and takes it back without queueing, so a task holding a
// lock others wait for is never held up behind them. Waits nobody marked
// cannot hold the pool up for good: when tasks are queued and none has
// started for a while, one more may run, for as long as that lasts.
//
// The pool owns its threads and joins each one once it has ended, so what a
// thread kept for itself (thread-local state of the libraries its tasks
// used) is released before the owner goes on, not at some point during the
// process's exit. Only a thread whose task outlasts Stop's grace is left to
// finish that task on its own: it ends, releasing its own state, as soon as
// the task returns, and the pool's state lives as long as it does.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace kestrune::platform::http {

class WorkerPool {
 public:
  // How long queued tasks wait with no task started before one more may run.
  static constexpr std::chrono::milliseconds kStallLimit{20};

  // Throws std::system_error when no thread at all can be started.
  // max_running below 1, or above max_threads, is max_threads.
  WorkerPool(int min_threads, int max_threads, int max_running = 0,
             std::chrono::milliseconds stall_limit = kStallLimit);
  // Stop with no grace: idle threads are joined, running tasks go on alone.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Must not be called once Stop has begun.
  void Submit(std::function<void()> task);

  // Ends the pool: tasks already queued still run, and every thread is
  // joined when it has ended. Waits at most grace for running tasks; a
  // thread still running one then is left to finish it and end by itself.
  // Returns whether every thread was joined; later calls change nothing
  // and give the first one's answer.
  bool Stop(std::chrono::nanoseconds grace);

  // A place for work run beside the pool's tasks (a request answered on the
  // thread that read it), taken only while one is free and no task waits
  // for it, so that this work and the tasks together keep to max_running.
  // Each place taken is given back with ReleasePlace.
  bool TakePlace();
  void ReleasePlace();

  int64_t Threads() const;
  int64_t Busy() const;
  // Tasks running now outside their waits.
  int64_t Running() const;
  int64_t Queued() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace kestrune::platform::http
