#pragma once
// What the database layer's files share beyond driver.h: the mark of a
// wait on a server, the slot of the thread's connection scope and the
// drop of statements prepared before a schema change.
#include <memory>
#include <optional>

#include "platform/sched/blocking.h"
#include "platform/sql/driver.h"

namespace kestrune::platform::sql::detail {

// A statement on a database server waits for the server's answer, which
// lets the thread's processor go to other work meanwhile; SQLite's run on
// the calling thread, all but its commits, which wait for the disk.
inline bool Remote(Dialect d) { return d != Dialect::kSQLite; }

class ServerWait {
 public:
  explicit ServerWait(bool waits) {
    if (waits) wait_.emplace();
  }
  explicit ServerWait(Dialect d) : ServerWait(Remote(d)) {}

 private:
  std::optional<sched::Blocking> wait_;
};

// What the ConnectionScopes of this thread keep.
struct ScopeSlot {
  int depth = 0;
  uint64_t scope = 0;  // the outermost scope's number while one is alive
  std::shared_ptr<PoolState> pool;
  std::unique_ptr<PooledConn> pc;

  bool Keeps(const PoolState& p) const {
    return depth > 0 && !pc && p.max_open.load(std::memory_order_relaxed) <= 0 && !p.closed.load();
  }
  std::unique_ptr<PooledConn> Take(const std::shared_ptr<PoolState>& p) {
    if (!pc || pool != p) return nullptr;
    pool.reset();
    return std::move(pc);
  }
  void GiveBack() {
    if (!pc) return;
    std::shared_ptr<PoolState> p = std::move(pool);
    p->Put(std::move(pc));
  }
};
extern thread_local ScopeSlot tl_slot;

// Drops statements prepared before a schema change made on another connection.
void SyncStatements(Lease& lease);

}  // namespace kestrune::platform::sql::detail
