#pragma once
// A pool of threads for blocking work that grows when every thread is busy
// (up to a maximum) and lets surplus threads go after a minute without work.
// Threads are detached: the pool's state lives as long as any of them, so a
// task still running when the pool is destroyed finishes safely.
#include <cstdint>
#include <functional>
#include <memory>

namespace kestrune::platform::http {

class WorkerPool {
 public:
  WorkerPool(int min_threads, int max_threads);
  // Lets idle threads end; running tasks finish on their own.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);

  int64_t Threads() const;
  int64_t Busy() const;
  int64_t Queued() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace kestrune::platform::http
