#pragma once
// Runs a function inside one database transaction with the bundle of stores
// bound to it. The only operation of the data-access layer that takes the
// request's context: every statement of the transaction runs under it.
#include <memory>
#include <mutex>
#include <unordered_map>

#include "internal/domain/transaction/transaction.h"
#include "platform/context/context.h"
#include "platform/sched/fairlock.h"
#include "platform/sql/sql.h"

namespace kestrune::infrastructure::persistence::repositories {

class Transactor : public domain::transaction::Transactor {
 public:
  explicit Transactor(platform::sql::DB db) : db_(std::move(db)) {}

  // Commits when fn returns, rolls back when it throws and lets the error go
  // on; lock contention (also at commit) comes out as LockTimeout of the
  // database's error. Never retries.
  void Run(const platform::context::Context& ctx,
           const std::function<void(const domain::transaction::Repositories&)>& fn) override;
  void RunForSite(const platform::context::Context& ctx, uint32_t siteID,
                  const std::function<void(const domain::transaction::Repositories&)>& fn) override;

 private:
  platform::sql::DB db_;
  std::mutex turnsMu_;
  // Kept for every site that had a transaction for it: sites are few, and
  // a lock is small.
  std::unordered_map<uint32_t, std::shared_ptr<platform::sched::FairLock>> siteTurns_;
};

std::unique_ptr<Transactor> NewTransactor(const platform::sql::DB& db);

}  // namespace kestrune::infrastructure::persistence::repositories
