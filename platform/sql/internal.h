#pragma once
// What the database layer's files share beyond driver.h: the mark of a
// wait on a server, the state of a connection scope and the drop of
// statements prepared before a schema change.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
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

// What a ConnectionScope and the scopes nested in it keep, reached through
// the context it is bound to (see DB::WithContext): a request's statements
// run one after another, but a request may hand its context to other work,
// so two threads can meet here. The kept connection is one atomic slot,
// taken by exchange, so that it never serves two statements at once; the
// tally is or'ed in.
struct ScopeState {
  explicit ScopeState(uint64_t n) : number(n) {}
  ~ScopeState() { GiveBack(); }
  ScopeState(const ScopeState&) = delete;
  ScopeState& operator=(const ScopeState&) = delete;

  const uint64_t number;  // of the outermost scope, among every scope of the process
  std::atomic<int> depth{1};
  std::atomic<bool> ended{false};
  // The connection kept between statements; it holds its pool (home)
  // while it is here.
  std::atomic<PooledConn*> kept{nullptr};
  ReadTally reads;
  // A server's data version as the scope looked at it (see
  // DB::ServerVersion): the pool's number, this process's count of writes
  // to servers before the look, and what it found.
  struct ServerLook {
    uint64_t pool = 0;
    uint64_t writes = 0;
    std::string version;
    ChangeStamp stamp;
  };
  std::mutex server_mu;
  ServerLook server;  // under server_mu

  bool Keeps(const PoolState& p) const {
    return !ended.load() && p.max_open.load(std::memory_order_relaxed) <= 0 && !p.closed.load();
  }
  // The kept connection, when it is one of p's; one of another pool stays.
  std::unique_ptr<PooledConn> Take(const PoolState& p) {
    if (!kept.load(std::memory_order_relaxed)) return nullptr;
    std::unique_ptr<PooledConn> pc(kept.exchange(nullptr));
    if (!pc) return nullptr;
    if (pc->home.get() == &p) {
      pc->home.reset();
      return pc;
    }
    Keep(std::move(pc));
    return nullptr;
  }
  // Keeps pc (whose home is set) for the next statement, unless one is
  // kept already, or the scope ended meanwhile: then it goes home.
  void Keep(std::unique_ptr<PooledConn> pc) {
    PooledConn* none = nullptr;
    if (kept.compare_exchange_strong(none, pc.get())) {
      pc.release();
      // The scope's end may have looked at the slot before this filled it.
      if (ended.load()) GiveBack();
      return;
    }
    GoHome(std::move(pc));
  }
  void GiveBack() {
    if (!kept.load()) return;
    if (std::unique_ptr<PooledConn> pc{kept.exchange(nullptr)}) GoHome(std::move(pc));
  }
  static void GoHome(std::unique_ptr<PooledConn> pc) {
    std::shared_ptr<PoolState> p = std::move(pc->home);
    p->Put(std::move(pc));
  }
};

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

// The key of a connection scope's state on the context it is bound to.
struct ScopeKey {
  using type = std::shared_ptr<ScopeState>;
};

// In builds with assertions, ends the process when a statement without a
// connection scope (scoped false) runs on a thread while a scope made on
// it is alive (see ConnectionScope); nothing in release builds.
#ifdef NDEBUG
inline void CheckScoped(bool) {}
#else
void CheckScoped(bool scoped);
#endif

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
