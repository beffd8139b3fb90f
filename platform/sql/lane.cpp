#include <sqlite3.h>

#include <filesystem>
#include <map>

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

LaneHold::LaneHold(std::shared_ptr<WriterLane> lane, const context::Context* ctx, std::chrono::milliseconds timeout)
    : hold_(std::move(lane), ctx, timeout) {
  if (!hold_) throw errors::Make<DBError>(Dialect::kSQLite, SQLITE_BUSY, "", "database is locked");
}

}  // namespace kestrune::platform::sql::detail
