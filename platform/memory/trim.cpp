#include "platform/memory/trim.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace kestrune::platform::memory {

void TuneAllocator() {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  mallopt(M_ARENA_MAX, static_cast<int>(cores));
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

std::optional<std::string> TunablesWithThreadCache(const char* current) {
  constexpr std::string_view kName = "glibc.malloc.tcache_count=";
  std::string_view have = current ? current : "";
  // Settings are name=value pairs joined by colons.
  for (size_t at = 0; at <= have.size();) {
    size_t end = std::min(have.find(':', at), have.size());
    if (have.substr(at, end - at).starts_with(kName)) return std::nullopt;
    at = end + 1;
  }
  std::string out(have);
  if (!out.empty()) out += ':';
  out += kName;
  out += std::to_string(kThreadCacheCount);
  return out;
}

void StartWithThreadCache(char** argv) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer's allocator stands in for glibc's and reads none of this.
  (void)argv;
#else
  const char* current = std::getenv("GLIBC_TUNABLES");
  const std::optional<std::string> before = current ? std::optional<std::string>(current) : std::nullopt;
  auto tunables = TunablesWithThreadCache(current);
  if (!tunables || !argv || !argv[0]) return;
  if (::setenv("GLIBC_TUNABLES", tunables->c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Not started again (no /proc, say): the setting would only reach the
  // programs this one starts, so what was there before comes back.
  if (before) {
    ::setenv("GLIBC_TUNABLES", before->c_str(), 1);
  } else {
    ::unsetenv("GLIBC_TUNABLES");
  }
#endif
}

bool TrimNow() { return malloc_trim(0) != 0; }

IdleTrimmer::IdleTrimmer(std::function<int64_t()> activity, TrimOptions options, std::function<bool()> trim)
    : IdleTrimmer(Manual{}, std::move(activity), options, std::move(trim)) {
  thread_ = std::thread([this] { Run(); });
}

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
    lock.unlock();
    Look(std::chrono::steady_clock::now());
    lock.lock();
  }
}

}  // namespace kestrune::platform::memory
