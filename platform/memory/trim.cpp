/*
 * Sets glibc's allocator limits and runs the thread behind IdleTrimmer, which wakes at the
 * interval Every and has Look compare the activity counter with the value seen last. Look decides
 * whether to trim; Run supplies the time and the stop.
 */
#include "platform/memory/trim.h"

#include <malloc.h>

#include <algorithm>

namespace kestrune::platform::memory {

void TuneAllocator() {
  // hardware_concurrency may return 0 when the count is unknown.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  mallopt(M_ARENA_MAX, static_cast<int>(cores));
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

bool TrimNow() { return malloc_trim(0) != 0; }

IdleTrimmer::IdleTrimmer(std::function<int64_t()> activity, TrimOptions options, std::function<bool()> trim)
    : IdleTrimmer(Manual{}, std::move(activity), options, std::move(trim)) {
  thread_ = std::thread([this] { Run(); });
}

// The counter is read once here, so work done before construction does not count as a burst.
// activity_ is declared ahead of seen_ and is therefore ready to be called.
IdleTrimmer::IdleTrimmer(Manual, std::function<int64_t()> activity, TrimOptions options, std::function<bool()> trim)
    : activity_(std::move(activity)), options_(options), trim_(std::move(trim)), seen_(activity_()) {}

IdleTrimmer::~IdleTrimmer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void IdleTrimmer::Look(std::chrono::steady_clock::time_point now) {
  int64_t current = activity_();
  bool moving = current != seen_;
  seen_ = current;
  bool due = false;
  if (moving) {
    // Work goes on: trim only what a long stretch of it left behind.
    if (!moved_) last_trim_ = now;
    moved_ = true;
    due = now - last_trim_ >= options_.BusyEvery;
  } else if (moved_) {
    // The burst is over: what it freed can go.
    moved_ = false;
    due = true;
  }
  if (!due) return;
  last_trim_ = now;
  ++trims_;
  trim_();
}

void IdleTrimmer::Run() {
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, options_.Every, [this] { return stopping_; })) {
    // Unlocked during the look, so the destructor can set stopping_ while a trim runs.
    lock.unlock();
    Look(std::chrono::steady_clock::now());
    lock.lock();
  }
}

}  // namespace kestrune::platform::memory
