#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/infrastructure/mailer/mailer.h"
#include "platform/log/log.h"

namespace kestrune::infrastructure::mailer {

namespace {

constexpr const char* kSenderName = "mail sender";
constexpr std::string_view kRefused = "error when queueing a background mail job: ";

// A sender's job: whatever it throws ends here, the thread goes on.
void runJob(const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    platform::log::Println("panic in a background mail job: " + errors::From(e).Text());
  } catch (...) {
    // The sender's thread entry: nothing above it could take the fault.
    platform::log::Println("panic in a background mail job: unknown fault");
  }
}

}  // namespace

// Shared by the dispatcher and its senders: a sender left running by an
// abandoning stop keeps it alive until its job has ended.
struct AsyncDispatcher::State {
  std::mutex mu;
  std::condition_variable work;             // a job queued, or the stop
  std::condition_variable changed;          // a job ended, or a sender left
  std::deque<std::function<void()>> queue;  // under mu
  std::vector<std::thread> senders;         // under mu
  int waiting = 0;                          // senders idle in work.wait, under mu
  int running = 0;                          // jobs under way, under mu
  int left = 0;                             // senders that have returned, under mu
  int started = 0;                          // senders ever started, under mu
  bool stopping = false;                    // under mu

  void serve() {
    // Told apart from the request threads in top, gdb and /proc.
    pthread_setname_np(pthread_self(), kSenderName);
    std::unique_lock lock(mu);
    for (;;) {
      ++waiting;
      work.wait(lock, [&] { return !queue.empty() || stopping; });
      --waiting;
      if (queue.empty()) break;  // stopping, and nothing left to send
      std::function<void()> job = std::move(queue.front());
      queue.pop_front();
      ++running;
      lock.unlock();
      runJob(job);
      job = nullptr;  // its copies go before the job counts as ended
      lock.lock();
      --running;
      changed.notify_all();
    }
    ++left;
    changed.notify_all();
  }
};

AsyncDispatcher::AsyncDispatcher(DispatcherOptions options) : options_(options), state_(std::make_shared<State>()) {}

AsyncDispatcher::~AsyncDispatcher() { Stop(); }

void AsyncDispatcher::Dispatch(std::function<void()> job) {
  std::unique_lock lock(state_->mu);
  State& s = *state_;
  if (s.stopping) {
    lock.unlock();
    platform::log::Println(std::string(kRefused) + "the mail dispatcher has stopped");
    return;
  }
  if (s.queue.size() >= options_.QueueCapacity) {
    lock.unlock();
    platform::log::Println(std::string(kRefused) + "the mail queue is full (" + std::to_string(options_.QueueCapacity) +
                           " jobs waiting)");
    return;
  }
  s.queue.push_back(std::move(job));
  // One sender more while the queue holds more jobs than senders wait for
  // it, up to the bound.
  if (static_cast<size_t>(s.waiting) < s.queue.size() && static_cast<int>(s.senders.size()) < options_.Senders) {
    try {
      s.senders.emplace_back([state = state_] { state->serve(); });
      ++s.started;
    } catch (const std::system_error& e) {
      if (s.senders.empty()) {
        // Nobody would ever send it.
        s.queue.pop_back();
        lock.unlock();
        platform::log::Println(std::string(kRefused) + e.what());
        return;
      }
      // The senders there are take it in turn.
    }
  }
  s.work.notify_one();
}

void AsyncDispatcher::Stop() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
  }
  auto [until, cancel] = context::WithTimeout(context::Background(), options_.StopLimit);
  Stop(until);
  cancel();
}

void AsyncDispatcher::Stop(const context::Context& until) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return;
    s.stopping = true;
  }
  s.work.notify_all();
  // Read under s.mu only: the context may end on another thread, which
  // runs the callback while holding the context's own lock.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const uint64_t watch = until.Watch([state = state_, ended] {
    ended->store(true);
    std::lock_guard lock(state->mu);
    state->changed.notify_all();
  });
  std::deque<std::function<void()>> abandoned;
  std::vector<std::thread> senders;
  size_t done = 0;
  {
    std::unique_lock lock(s.mu);
    const size_t all = s.senders.size();
    s.changed.wait(lock, [&] { return static_cast<size_t>(s.left) == all || ended->load(); });
    abandoned.swap(s.queue);
    senders.swap(s.senders);
    done = static_cast<size_t>(s.left);
  }
  until.Unwatch(watch);
  if (done == senders.size()) {
    for (auto& t : senders) t.join();
  } else {
    // Each still runs a job bounded by its SMTP time-outs, and holds the
    // shared state; waiting for it would hold up the stop.
    for (auto& t : senders) t.detach();
  }
  if (!abandoned.empty()) {
    platform::log::Println("error when stopping the mail dispatcher: " + std::to_string(abandoned.size()) +
                           " mail jobs were abandoned before they were sent");
  }
}

int AsyncDispatcher::SenderThreads() const {
  std::lock_guard lock(state_->mu);
  return state_->started;
}

}  // namespace kestrune::infrastructure::mailer
