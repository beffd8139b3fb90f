#include <sqlite3.h>

#include <filesystem>
#include <map>

#include "platform/sched/blocking.h"
#include "platform/sql/driver.h"

namespace kestrune::platform::sql::detail {

std::shared_ptr<WriterLane> WriterLane::ForFile(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<WriterLane>> lanes;
  std::error_code ec;
  std::string key = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec).string();
  if (key.empty()) key = path;
  std::lock_guard lock(mu);
  for (auto it = lanes.begin(); it != lanes.end();) {
    it = it->second.expired() ? lanes.erase(it) : std::next(it);
  }
  auto& slot = lanes[key];
  auto lane = slot.lock();
  if (!lane) {
    lane = std::make_shared<WriterLane>();
    slot = lane;
  }
  return lane;
}

int WriterLane::Waiting() {
  std::lock_guard lock(mu_);
  return static_cast<int>(queue_.size());
}

void WriterLane::Release() {
  std::unique_lock lock(mu_);
  holder_ = std::thread::id();
  if (queue_.empty()) {
    held_ = false;
    return;
  }
  // Handed over without letting go, so nobody overtakes the first waiter,
  // and woken without the lock, which it would otherwise wake only to wait
  // for.
  auto next = std::move(queue_.front());
  queue_.pop_front();
  next->granted = true;
  lock.unlock();
  next->cv.notify_one();
}

LaneHold::LaneHold(std::shared_ptr<WriterLane> lane, const context::Context* ctx, std::chrono::milliseconds timeout) {
  WriterLane& l = *lane;
  std::unique_lock lock(l.mu_);
  const auto self = std::this_thread::get_id();
  auto busy = [] { return errors::Make<DBError>(Dialect::kSQLite, SQLITE_BUSY, "", "database is locked"); };
  if (!l.held_) {
    l.held_ = true;
    l.holder_ = self;
    lane_ = std::move(lane);
    return;
  }
  if (l.holder_ == self) throw busy();
  if (ctx) {
    if (auto err = ctx->Err()) throw err;
  }
  auto waiter = std::make_shared<WriterLane::Waiter>();
  l.queue_.push_back(waiter);
  uint64_t watch = 0;
  if (ctx) {
    // The callback takes the lane's lock, so it is registered without it.
    lock.unlock();
    watch = ctx->Watch([lane, waiter] {
      std::lock_guard wake(lane->mu_);
      waiter->cv.notify_all();
    });
    lock.lock();
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    sched::Blocking waiting;
    waiter->cv.wait_until(lock, deadline, [&] { return waiter->granted || (ctx && ctx->Done()); });
  }
  const bool granted = waiter->granted;
  if (granted) {
    l.holder_ = self;
  } else {
    for (auto it = l.queue_.begin(); it != l.queue_.end(); ++it) {
      if (*it == waiter) {
        l.queue_.erase(it);
        break;
      }
    }
  }
  lock.unlock();
  if (ctx) ctx->Unwatch(watch);
  if (!granted) {
    if (ctx) {
      if (auto err = ctx->Err()) throw err;
    }
    throw busy();
  }
  lane_ = std::move(lane);
}

LaneHold& LaneHold::operator=(LaneHold&& o) noexcept {
  if (this != &o) {
    if (lane_) lane_->Release();
    lane_ = std::move(o.lane_);
  }
  return *this;
}

LaneHold::~LaneHold() {
  if (lane_) lane_->Release();
}

}  // namespace kestrune::platform::sql::detail
