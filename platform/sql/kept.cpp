// Answers kept until the data changes: the looks at the data version, the
// change stamps, and the results kept per connection or shared by callers
// reading at once.
#include <algorithm>
#include <bit>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/sched/blocking.h"
#include "platform/sched/relax.h"
#include "platform/sql/driver.h"
#include "platform/sql/internal.h"
#include "platform/sql/sql.h"
#include "platform/text/text.h"

namespace kestrune::platform::sql {

namespace {

// The statement and its arguments as one key; none for a list argument.
std::optional<std::string> KeptKey(std::string_view query, std::span<const Value> args) {
  std::string key(query);
  for (const auto& a : args) {
    if (a.kind() == Value::Kind::kList) return std::nullopt;
    key += '\0';
    key += static_cast<char>('0' + static_cast<int>(a.kind()));
    if (a.kind() != Value::Kind::kNull) key += detail::ToString(a);
  }
  return key;
}

// About what a kept answer holds in memory.
size_t KeptBytes(const KeptRows& answer) {
  size_t bytes = sizeof(KeptRows);
  for (const auto& row : answer.rows) {
    bytes += sizeof(row) + row.size() * sizeof(Value);
    for (const auto& v : row) {
      if (v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kBytes) bytes += v.str().capacity();
    }
  }
  return bytes;
}

// Keeps an answer on the connection in place of what its key held, within
// the connection's bounds.
void KeepOnConnection(detail::PooledConn& pc, std::string key, detail::PooledConn::Kept kept) {
  kept.bytes = key.size() + kept.version.size() + KeptBytes(*kept.answer);
  if (auto it = pc.kept.find(key); it != pc.kept.end()) {
    pc.kept_bytes -= it->second.bytes;
    pc.kept.erase(it);
  }
  if (kept.bytes > detail::PooledConn::kMaxKeptBytes) return;
  if (pc.kept.size() >= detail::PooledConn::kMaxKept ||
      pc.kept_bytes + kept.bytes > detail::PooledConn::kMaxKeptBytes) {
    pc.kept.clear();
    pc.kept_bytes = 0;
  }
  pc.kept_bytes += kept.bytes;
  pc.kept.emplace(std::move(key), std::move(kept));
}

}  // namespace

std::shared_ptr<KeptRows> DB::ReadAnswer(Rows& rows, bool first_only) {
  auto answer = std::make_shared<KeptRows>();
  while (rows.Next()) {
    if (!answer->columns) answer->columns = rows.columns_;
    answer->rows.push_back(std::move(rows.values_));
    if (first_only) break;
  }
  rows.Close();
  return answer;
}

std::optional<ChangeStamp> DB::Stamp() const {
  if (!pool_ || tx_ || !Versioned()) return std::nullopt;
  // A server's look may be another caller's: this one takes no connection.
  detail::CheckScoped(scope_ != nullptr);
  if (detail::Remote(pool_->dialect)) {
    ChangeStamp stamp;
    if (!ServerVersion(true, &stamp)) return std::nullopt;
    return stamp;
  }
  auto lease = Acquire();
  // Within a scope the stamp of its look serves, as its version does.
  if (!ScopeVersion(*lease) && !LookVersion(*lease)) return std::nullopt;
  return lease->pc->looked.stamp;
}

std::optional<std::string> DB::LookVersion(detail::Lease& lease) const {
  auto& pool = *pool_;
  auto& looked = lease.pc->looked;
  // Counted before the look: a commit after the count makes the next call
  // look again, even if this look saw it already.
  const uint64_t commits = lease.conn().Commits();
  // So is the stamp. A commit after this read shows on every connection as
  // a changed version at its next look, and the first such look anywhere
  // raises the count past it; a commit before it, on this connection since
  // its last look, shows now.
  const uint64_t before = pool.stamp.load();
  std::optional<std::string> version = lease.conn().DataVersion();
  if (!version) return std::nullopt;
  ChangeStamp stamp{before, false};
  if (lease.conn().SharedVersion(*version)) {
    // One state of the database, one stamp on every connection, so that
    // answers kept under it serve every connection until the next commit.
    // A look that read an older state after a newer one was found only
    // moves the stamp once more.
    std::lock_guard lk(pool.look_mu);
    pool.shared_looks.store(true);
    if (*version != pool.shared_version && StateBefore(*version, pool.shared_version)) {
      // Read before a look that read a later state took the lock: what
      // this caller reads next is of that state or a later one too.
      stamp = ChangeStamp{pool.shared_stamp, false};
    } else if (*version != pool.shared_version) {
      std::optional<TableSet> tables = ChangedTables(pool.shared_version, *version);
      pool.shared_version = *version;
      pool.shared_stamp = pool.stamp.fetch_add(1) + 1;
      pool.MovedBy(tables.value_or(kEveryTable), pool.shared_stamp);
      stamp = ChangeStamp{pool.shared_stamp, true};
    } else {
      stamp = ChangeStamp{pool.shared_stamp, false};
    }
  } else if (*version != looked.version || pool.shared_looks.load()) {
    stamp = ChangeStamp{pool.stamp.fetch_add(1) + 1, true};
    pool.MovedBy(kEveryTable, stamp.value);
  }
  looked = {ScopeNumber(), commits, *version, stamp};
  return version;
}

std::optional<TableSet> DB::ChangedTables(const std::string& from, const std::string& to) const {
  auto* changes = pool_->changes.get();
  if (!changes || from.empty()) return std::nullopt;
  // The state of a commit of this process may show before the commit is
  // recorded, for the few microseconds after SQLite writes the log
  // index's header and before it calls the hook.
  constexpr auto kRecordWithin = std::chrono::microseconds(200);
  const auto until = std::chrono::steady_clock::now() + kRecordWithin;
  for (;;) {
    if (auto tables = changes->Between(from, to)) return tables;
    if (changes->in_flight.load() == 0 || std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::yield();
  }
}

bool DB::StateBefore(const std::string& earlier, const std::string& later) const {
  return pool_->changes && pool_->changes->Between(earlier, later).has_value();
}

void DB::NoteServerReads(std::string_view query, detail::ReadTally* tally) const {
  if (pool_->dialect == Dialect::kSQLite) return;
  // A server tells nothing of what a statement reads.
  detail::NoteReads(tally, nullptr, kEveryTable);
  if (tally && pool_->NamesUncounted(query)) tally->uncounted.store(true, std::memory_order_relaxed);
}

namespace detail {

bool PoolState::NamesUncounted(std::string_view query) const {
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (const auto& table : uncounted) {
    for (size_t at = query.find(table); at != std::string_view::npos; at = query.find(table, at + 1)) {
      const size_t end = at + table.size();
      if ((at == 0 || !word(query[at - 1])) && (end == query.size() || !word(query[end]))) return true;
    }
  }
  return false;
}

}  // namespace detail

uint64_t DB::LastChange(TableSet tables) const {
  if (!pool_) return 0;
  return pool_->LastChange(tables);
}

std::optional<std::string> DB::ScopeVersion(detail::Lease& lease) const {
  // A signed-in request checks its session, account, role and grants, each
  // a kept answer, and each check would look at the data version again (a
  // statement that begins a read, or in write-ahead-log mode the log
  // index's header and the pool's look lock). Within one scope (one
  // request) the first look serves the others: what another process
  // commits meanwhile is as concurrent with the request as if it had come
  // a moment later, and is seen from the next request on. A commit of this
  // process, on any connection, is seen at once, so that a request reads
  // what it wrote itself.
  const auto& looked = lease.pc->looked;
  const uint64_t scope = ScopeNumber();
  if (scope == 0 || looked.scope != scope || looked.commits != lease.conn().Commits()) return std::nullopt;
  return looked.version;
}

std::shared_ptr<const KeptRows> DB::KeptAnswer(std::string_view query, std::span<const Value> args,
                                               bool first_only) const {
  if (!pool_ || tx_ || !Versioned()) return nullptr;
  // A server's answer may come from another caller's reading: this one
  // takes no connection.
  detail::CheckScoped(scope_ != nullptr);
  auto key = KeptKey(query, args);
  if (!key) return nullptr;
  if (detail::Remote(pool_->dialect)) {
    // The version does not move with its changes: read afresh.
    if (pool_->NamesUncounted(query)) return nullptr;
    NoteServerReads(query, Tally());
    // A statement's first row and all its rows are two answers.
    key->insert(0, first_only ? "1" : "*");
    return KeptShared(*key, query, args, first_only);
  }
  auto lease = Acquire();
  // After a schema change made through the pool the answers go with the
  // statements prepared before it.
  detail::SyncStatements(*lease);
  auto& pc = *lease->pc;
  auto it = pc.kept.find(*key);
  auto& conn = lease->conn();
  std::optional<std::string> version = ScopeVersion(*lease);
  // Once the data was found changed the version and the rows are read in
  // one read transaction: one look at the shared log index instead of two,
  // where the look is a statement.
  const bool together = !version && it != pc.kept.end() && it->second.changed && !conn.SharedVersion(pc.looked.version);
  if (together) conn.Begin(TxOptions{.read_only = true});
  // Read before the statement: a commit in between makes the next call read
  // again instead of keeping an older answer.
  if (!version) version = LookVersion(*lease);
  if (!version) return nullptr;  // the lease ends the transaction
  if (conn.SharedVersion(*version)) {
    // The connection's copy of the pool's answer, while it holds.
    if (it != pc.kept.end() && it->second.stamp != 0 && pool_->LastChange(it->second.reads) <= it->second.stamp) {
      detail::NoteReads(Tally(), pool_->changes.get(), it->second.reads);
      return it->second.answer;
    }
    return KeptForFile(std::move(lease), std::move(*key), query, args, first_only);
  }
  if (it != pc.kept.end() && it->second.version == *version) {
    it->second.changed = false;
    if (together) conn.Commit();
    // Every table: the connection's own versions tell no table apart.
    detail::NoteReads(Tally(), nullptr, kEveryTable);
    return it->second.answer;
  }
  detail::PooledConn::Kept kept;
  Rows rows = QueryOn(lease, query, args);
  kept.version = std::move(*version);
  kept.answer = ReadAnswer(rows, first_only);
  if (together) conn.Commit();
  // An answer was kept, at another version.
  kept.changed = it != pc.kept.end();
  std::shared_ptr<const KeptRows> answer = kept.answer;
  KeepOnConnection(pc, std::move(*key), std::move(kept));
  return answer;
}

namespace detail {

uint64_t WakeWhenDone(const context::Context& ctx, const std::shared_ptr<PoolState>& pool, std::shared_ptr<void> owner,
                      std::condition_variable& cv, std::shared_ptr<bool> done) {
  std::weak_ptr<detail::PoolState> weak = pool;
  return ctx.Watch([weak, owner = std::move(owner), &cv, done = std::move(done)] {
    if (auto p = weak.lock()) {
      std::lock_guard wake(p->readings_mu);
      *done = true;
      cv.notify_all();
    }
  });
}

}  // namespace detail

std::shared_ptr<const KeptRows> DB::KeptForFile(std::shared_ptr<detail::Lease> lease, std::string key,
                                                std::string_view query, std::span<const Value> args,
                                                bool first_only) const {
  auto& p = *pool_;
  const detail::FileChanges* file = p.changes.get();
  const uint64_t generation = p.schema_generation.load();
  const context::Context* ctx = Context();
  uint64_t watch = 0;
  detail::Unwatch unwatch{ctx, watch};
  std::unique_lock lk(p.readings_mu);
  // Forgets the answers nobody reads or waits for, once past the bounds.
  auto trim = [&](const std::shared_ptr<detail::FileKept>& keep) {
    if (p.file_kept.size() <= detail::PoolState::kMaxFileKept &&
        p.file_kept_bytes <= detail::PoolState::kMaxFileKeptBytes) {
      return;
    }
    for (auto i = p.file_kept.begin(); i != p.file_kept.end();) {
      const bool idle = i->second != keep && i->second.use_count() == 1 && i->second->reading == 0;
      if (idle) p.file_kept_bytes -= i->second->bytes;
      i = idle ? p.file_kept.erase(i) : std::next(i);
    }
  };
  auto [slot, made] = p.file_kept.try_emplace(key);
  if (made) slot->second = std::make_shared<detail::FileKept>();
  const std::shared_ptr<detail::FileKept> kept = slot->second;
  if (made) trim(kept);
  // An answer holds while none of the tables it read changed since the
  // look it was read after: commits that write other tables leave it be.
  auto current = [&] {
    return kept->answer && kept->generation == generation && p.LastChange(kept->reads) <= kept->stamp;
  };
  // The connection keeps what it found too, so that its next call takes no
  // lock while the answer holds: shared by every handler thread, the lock
  // cost a kept answer a sixth of its time.
  auto remember = [&] {
    std::shared_ptr<const KeptRows> answer = kept->answer;
    const uint64_t at = kept->stamp;
    const TableSet reads = kept->reads;
    lk.unlock();
    detail::NoteReads(Tally(), file, reads);
    if (lease) KeepOnConnection(*lease->pc, key, detail::PooledConn::Kept{{}, answer, at, reads});
    return answer;
  };
  if (current()) return remember();
  // What follows waits, for another caller's reading or for a statement.
  sched::BeforeWait();
  bool watching = false;
  auto ended = std::make_shared<bool>(false);  // ctx, under readings_mu
  // A reading under way serves this caller when nothing the statement reads
  // changed since the reading began (every table, before the first answer).
  auto joins = [&] { return kept->reading != 0 && p.LastChange(kept->reads) <= kept->reading; };
  while (joins()) {
    if (lease) {
      // The connection serves others meanwhile: under load the waiters
      // would otherwise hold more connections than the pool keeps, and
      // each one opened anew reads the whole schema.
      lk.unlock();
      lease.reset();
      if (scope_) scope_->GiveBack();
      lk.lock();
      continue;
    }
    if (ctx && !watching) {
      watching = true;
      lk.unlock();
      watch = detail::WakeWhenDone(*ctx, pool_, kept, kept->cv, ended);
      lk.lock();
      continue;
    }
    if (*ended) {
      lk.unlock();
      throw ctx->Err();
    }
    p.readers_waiting++;
    {
      sched::Blocking waiting;
      kept->cv.wait(lk);
    }
    p.readers_waiting--;
    if (current()) return remember();
  }
  // None serves this caller. Its reading is under the latest stamp known
  // (never older than its own look's), which what it reads follows, and
  // the callers after it wait for it, while one begun before a change
  // (under an older stamp) ends for its own waiters; the waiters of a
  // reading that failed read each for itself at once rather than one after
  // another.
  const uint64_t at = p.LastChange(kEveryTable);
  const bool mine = at > kept->reading;
  if (mine) kept->reading = at;
  lk.unlock();
  if (!lease) lease = Acquire();
  auto done = [&] {
    if (mine && kept->reading == at) kept->reading = 0;
    lk.unlock();
    if (mine) kept->cv.notify_all();
  };
  std::shared_ptr<KeptRows> answer;
  TableSet reads = kEveryTable;
  // The statement's own reads, which its answer is kept under; the scope's
  // tally gets them too, whatever happens.
  detail::ReadTally gather;
  auto gathered = [&] {
    if (gather.file.load() || gather.Tables()) detail::NoteReads(Tally(), gather.file.load(), gather.Tables());
  };
  try {
    Rows rows = QueryOn(lease, query, args, &gather);
    answer = ReadAnswer(rows, first_only);
    reads = gather.Tables();
    gathered();
  } catch (...) {
    // Clean-up after a failure, whatever it is (an unwinding too): whoever
    // waits reads again; none of them gets this caller's error.
    gathered();
    lk.lock();
    done();
    throw;
  }
  lk.lock();
  const size_t bytes = key.size() + KeptBytes(*answer);
  // A reading begun before another may end after it.
  if (bytes <= detail::PooledConn::kMaxKeptBytes && at >= kept->stamp) {
    p.file_kept_bytes = p.file_kept_bytes - kept->bytes + bytes;
    kept->answer = answer;
    kept->stamp = at;
    kept->reads = reads;
    kept->generation = generation;
    kept->bytes = bytes;
    trim(kept);
  }
  done();
  if (lease) KeepOnConnection(*lease->pc, std::move(key), detail::PooledConn::Kept{{}, answer, at, reads});
  return answer;
}

std::shared_ptr<const KeptRows> DB::KeptShared(const std::string& key, std::string_view query,
                                               std::span<const Value> args, bool first_only) const {
  auto& p = *pool_;
  std::shared_ptr<detail::SharedReading> reading;
  bool ask_version = false;
  // Before the look or the reading (see ServerVersion).
  const uint64_t writes = detail::server_writes.load();
  // The version this connection scope looked at already, if it did: an
  // answer read at that version holds for the rest of the scope.
  const std::optional<std::string> seen = ServerVersion(false);
  {
    std::lock_guard lk(p.readings_mu);
    auto& slot = p.readings[key];
    if (!slot) {
      if (p.readings.size() > detail::PoolState::kMaxReadings) {
        // Forget the readings nobody is in; the one just made stays.
        for (auto i = p.readings.begin(); i != p.readings.end();) {
          bool idle = i->second && i->second.use_count() == 1 && !i->second->running;
          i = idle ? p.readings.erase(i) : std::next(i);
        }
      }
      slot = std::make_shared<detail::SharedReading>();
    }
    reading = slot;
    if (seen && !reading->version.empty() && reading->version == *seen) return reading->answer;
    // While writers keep writing the version would most likely be found
    // moved on: the caller waits for the next reading instead.
    ask_version = !seen && !reading->changed && !reading->version.empty();
  }
  // Every answer from here on is the scope's look's, or comes from a
  // reading begun after the call, its own or another caller's.
  sched::BeforeWait();
  if (ask_version) {
    std::optional<std::string> version = ServerVersion(true);
    if (!version) return nullptr;
    std::lock_guard lk(p.readings_mu);
    if (reading->version == *version) return reading->answer;
  }
  return ReadShared(reading, query, args, first_only, writes);
}

std::shared_ptr<const KeptRows> DB::ReadShared(const std::shared_ptr<detail::SharedReading>& shared,
                                               std::string_view query, std::span<const Value> args, bool first_only,
                                               uint64_t writes) const {
  auto& p = *pool_;
  auto& reading = *shared;
  std::unique_lock lk(p.readings_mu);
  // The first reading to begin from now on: one begun already may have
  // taken its snapshot before a commit this caller has to see.
  const uint64_t wanted = reading.begun + 1;
  uint64_t watch = 0;
  bool watching = false;
  auto ended = std::make_shared<bool>(false);  // ctx, under readings_mu
  const context::Context* ctx = Context();
  auto unwatch = [&] {
    if (watch) ctx->Unwatch(watch);
  };
  for (;;) {
    if (reading.answered >= wanted) {
      std::shared_ptr<const KeptRows> answer = reading.answer;
      // One not kept goes once the callers of its reading have it.
      if (reading.version.empty() && reading.waiting == 0) reading.answer.reset();
      lk.unlock();
      unwatch();
      return answer;
    }
    if (!reading.running) {
      reading.running = true;
      const uint64_t mine = ++reading.begun;
      lk.unlock();
      unwatch();
      std::string version;
      auto answer = std::make_shared<KeptRows>();
      try {
        auto lease = Acquire();
        detail::SyncStatements(*lease);
        const std::string versioned = WithServerVersion(*lease, query);
        // Where the statement cannot tell its own version, the one read
        // just before it on its connection serves: its rows are of that
        // version or a later one, and a later one only makes the answer
        // read again sooner.
        const bool first = versioned.empty();
        if (first) version = ReadServerVersion(lease).value_or("");
        const long skip = first ? 0 : 1;
        Rows rows = QueryOn(lease, first ? query : std::string_view(versioned), args);
        // Without a row there is no version to keep the answer under.
        while (rows.Next()) {
          // One statement, one snapshot: every row gives the same.
          if (!first && version.empty()) version = rows.values_[0].As<std::string>();
          if (!answer->columns) {
            answer->columns =
                std::make_shared<std::vector<Column>>(rows.columns_->begin() + skip, rows.columns_->end());
          }
          answer->rows.emplace_back(std::make_move_iterator(rows.values_.begin() + skip),
                                    std::make_move_iterator(rows.values_.end()));
          if (first_only) break;
        }
        rows.Close();
        // No row: nothing to keep, as where the statement tells it.
        if (first && answer->rows.empty()) version.clear();
      } catch (...) {
        // Clean-up after a failure, whatever it is (an unwinding too):
        // whoever waits reads again; none of them gets this caller's error.
        lk.lock();
        reading.running = false;
        lk.unlock();
        reading.cv.notify_all();
        throw;
      }
      // The reading's snapshot is a look of its own, later than the
      // scope's: the scope's next calls compare with it.
      if (!version.empty()) NoteServerLook(version, writes);
      lk.lock();
      reading.running = false;
      if (mine > reading.answered) {
        reading.answered = mine;
        reading.changed = !reading.version.empty() && reading.version != version;
        const size_t bytes = version.size() + KeptBytes(*answer);
        reading.answer = answer;
        reading.version = std::move(version);
        // An answer past the bound goes to the callers of its reading only.
        if (bytes > detail::PooledConn::kMaxKeptBytes) {
          reading.version.clear();
          reading.changed = false;
          if (reading.waiting == 0) reading.answer.reset();
        }
      }
      lk.unlock();
      reading.cv.notify_all();
      return answer;
    }
    if (ctx && !watching) {
      watching = true;
      lk.unlock();
      watch = detail::WakeWhenDone(*ctx, pool_, shared, shared->cv, ended);
      lk.lock();
      continue;
    }
    if (*ended) {
      lk.unlock();
      unwatch();
      throw ctx->Err();
    }
    p.readers_waiting++;
    reading.waiting++;
    {
      sched::Blocking waiting;
      reading.cv.wait(lk);
    }
    reading.waiting--;
    p.readers_waiting--;
  }
}

std::optional<Row> DB::QueryRowUntilChanged(std::string_view query, std::span<const Value> args) const {
  auto answer = KeptAnswer(query, args, true);
  if (!answer) return QueryRow(query, args);
  if (answer->rows.empty()) return std::nullopt;
  return Row(answer->columns, answer->rows.front());
}

std::optional<Row> DB::QueryRowUntilChanged(std::string_view query, std::initializer_list<Value> args) const {
  return QueryRowUntilChanged(query, std::span<const Value>(args.begin(), args.size()));
}

std::shared_ptr<const KeptRows> DB::QueryUntilChanged(std::string_view query, std::initializer_list<Value> args) const {
  return QueryUntilChanged(query, std::span<const Value>(args.begin(), args.size()));
}

std::shared_ptr<const KeptRows> DB::QueryUntilChanged(std::string_view query, std::span<const Value> args) const {
  if (pool_) {
    if (auto answer = KeptAnswer(query, args, false)) return answer;
  }
  Rows rows = Query(query, args);
  return ReadAnswer(rows, false);
}

}  // namespace kestrune::platform::sql
