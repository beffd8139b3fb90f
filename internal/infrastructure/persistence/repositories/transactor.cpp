#include "internal/infrastructure/persistence/repositories/transactor.h"

#include "internal/infrastructure/persistence/database/database.h"
#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "internal/infrastructure/persistence/repositories/author_repository.h"
#include "internal/infrastructure/persistence/repositories/content_type_repository.h"
#include "internal/infrastructure/persistence/repositories/entry_repository.h"
#include "internal/infrastructure/persistence/repositories/image_repository.h"
#include "internal/infrastructure/persistence/repositories/localization_repository.h"
#include "internal/infrastructure/persistence/repositories/role_repository.h"
#include "internal/infrastructure/persistence/repositories/site_repository.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace transaction = domain::transaction;
namespace sched = platform::sched;
using platform::context::Context;

namespace {

// Fresh stores on one transaction's handle; one article store serves as
// both Articles and ArticleSEO.
struct boundStores {
  explicit boundStores(const sql::DB& tx)
      : articles(tx), sites(tx), authors(tx), entries(tx), images(tx), localization(tx), contentTypes(tx), roles(tx) {}

  transaction::Repositories bundle() {
    return transaction::Repositories{articles,     sites,    authors,      entries, images,
                                     localization, articles, contentTypes, roles};
  }

  ArticleRepository articles;
  SiteRepository sites;
  AuthorRepository authors;
  EntryRepository entries;
  ImageRepository images;
  LocalizationRepository localization;
  ContentTypeRepository contentTypes;
  RoleRepository roles;
};

}  // namespace

namespace {

// A client that left while the write still waited changed nothing: said so
// for the activity log, which records only abandoned changes.
errors::Error markedIfNotBegun(const errors::Error& e) {
  if (errors::Is(e, platform::context::ErrCanceled)) return transaction::NotBegun(e);
  return e;
}

}  // namespace

void Transactor::Run(const Context& ctx, const std::function<void(const transaction::Repositories&)>& fn) {
  bool begun = false;
  try {
    db_.WithContext(ctx).Transaction([&](const sql::DB& tx) {
      begun = true;
      boundStores stores(tx);
      fn(stores.bundle());
    });
  } catch (const errors::Error& e) {
    if (database::IsLockContention(db_, e)) throw transaction::LockTimeout(e);
    if (!begun) throw markedIfNotBegun(e);
    throw;
  }
}

void Transactor::RunForSite(const Context& ctx, uint32_t siteID,
                            const std::function<void(const transaction::Repositories&)>& fn) {
  std::shared_ptr<sched::FairLock> turns;
  {
    std::lock_guard lock(turnsMu_);
    auto& slot = siteTurns_[siteID];
    // Two at once: while one works, the next already waits for the row at
    // the database, which hands it on at the commit without the round trips
    // of a transaction begun only then.
    if (!slot) slot = std::make_shared<sched::FairLock>(2);
    turns = slot;
  }
  sched::FairHold turn;
  try {
    turn = sched::FairHold(turns, ctx);
  } catch (const errors::Error& e) {
    throw markedIfNotBegun(e);
  }
  // A transaction for the site inside one of its own would wait for the
  // row it holds itself.
  if (!turn) throw errors::New("transaction: the site's turn is held by this thread already");
  Run(ctx, fn);
}

std::unique_ptr<Transactor> NewTransactor(const sql::DB& db) { return std::make_unique<Transactor>(db); }

}  // namespace kestrune::infrastructure::persistence::repositories
