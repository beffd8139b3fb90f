#pragma once
// What the database layer's files share beyond driver.h: the mark of a
// wait on a server, the slot of the thread's connection scope and the
// drop of statements prepared before a schema change.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>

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
  // A server's data version as the outermost scope looked at it (see
  // DB::ServerVersion): the pool's number, the scope's, this process's
  // count of writes to servers before the look, and what it found.
  struct ServerLook {
    uint64_t pool = 0;
    uint64_t scope = 0;
    uint64_t writes = 0;
    std::string version;
    ChangeStamp stamp;
  } server;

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

// The statements and commits of this process, through any pool on a
// server, that may have written, counted once each has ended, whether it
// went through or not (a commit whose answer was lost may have gone
// through): a connection scope that looked at a server's version before
// looks again (see DB::ServerVersion), so that a request reads what this
// process wrote, on any connection of any pool, as on SQLite.
extern std::atomic<uint64_t> server_writes;

class CountWrite {
 public:
  CountWrite(const PoolState& pool, bool may_write) : counts_(Remote(pool.dialect) && may_write) {}
  ~CountWrite() {
    if (counts_) server_writes.fetch_add(1);
  }
  CountWrite(const CountWrite&) = delete;
  CountWrite& operator=(const CountWrite&) = delete;

 private:
  bool counts_;
};

// Drops statements prepared before a schema change made on another connection.
void SyncStatements(Lease& lease);

// Sets done and wakes the waiters on cv once ctx is done. The callback
// takes the pool's readings_mu, so it is registered, and dropped, without
// that lock held; owner keeps cv alive for it. A waiter reads done under
// the lock, never ctx's error: reading that may end the context (its
// deadline just passed) and run the callback on the waiter's own thread.
uint64_t WakeWhenDone(const context::Context& ctx, const std::shared_ptr<PoolState>& pool, std::shared_ptr<void> owner,
                      std::condition_variable& cv, std::shared_ptr<bool> done);

// Drops a WakeWhenDone registration, if one was made, when it goes. Declare
// it before the pool's lock, so that it ends after the lock is let go: the
// callback takes the lock.
struct Unwatch {
  const context::Context* ctx;
  uint64_t& watch;
  ~Unwatch() {
    if (watch) ctx->Unwatch(watch);
  }
};

}  // namespace kestrune::platform::sql::detail
