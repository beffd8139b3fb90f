#include "platform/http/workerpool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kestrune::platform::http {

struct WorkerPool::State : std::enable_shared_from_this<State> {
  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable exit_cv;
  std::deque<std::function<void()>> queue;
  int min_threads = 1;
  int max_threads = 1;
  int64_t threads = 0;
  int64_t idle = 0;
  int64_t busy = 0;
  bool stopping = false;

  void Spawn() {  // mu held
    ++threads;
    std::thread([self = shared_from_this()] { self->Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock lock(mu);
    for (;;) {
      if (queue.empty()) {
        if (stopping) break;
        ++idle;
        bool timed_out = !work_cv.wait_for(lock, std::chrono::seconds(60), [&] { return !queue.empty() || stopping; });
        --idle;
        if (timed_out && queue.empty() && threads > min_threads) break;
        continue;
      }
      auto task = std::move(queue.front());
      queue.pop_front();
      ++busy;
      lock.unlock();
      task();
      task = nullptr;  // release what the task holds before taking the lock
      lock.lock();
      --busy;
    }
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
  s_->exit_cv.wait(lock, [&] { return s_->threads == s_->busy; });
}

void WorkerPool::Submit(std::function<void()> task) {
  std::lock_guard lock(s_->mu);
  s_->queue.push_back(std::move(task));
  if (s_->idle >= static_cast<int64_t>(s_->queue.size())) {
    s_->work_cv.notify_one();
    return;
  }
  if (s_->threads < s_->max_threads && !s_->stopping) {
    s_->Spawn();
  } else {
    s_->work_cv.notify_one();
  }
}

int64_t WorkerPool::Threads() const {
  std::lock_guard lock(s_->mu);
  return s_->threads;
}

int64_t WorkerPool::Busy() const {
  std::lock_guard lock(s_->mu);
  return s_->busy;
}

int64_t WorkerPool::Queued() const {
  std::lock_guard lock(s_->mu);
  return static_cast<int64_t>(s_->queue.size());
}

}  // namespace kestrune::platform::http
