#include "internal/infrastructure/persistence/repositories/transactor.h"

#include "internal/infrastructure/persistence/database/database.h"
#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "internal/infrastructure/persistence/repositories/localization_repository.h"
#include "internal/infrastructure/persistence/repositories/site_repository.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace transaction = domain::transaction;
namespace author = domain::author;
namespace entry = domain::entry;
namespace image = domain::image;
using platform::context::Context;

namespace {

// Stand-ins for the stores of authors, entries and images until those stores
// exist: each operation refuses, so a caller finds out at once instead of
// writing outside the transaction.
const errors::Error errStoreNotBound = errors::New("this store is not bound to transactions yet");

class unboundAuthors final : public author::Repository {
 public:
  void AssignAvatar(const Context&, const std::vector<uint32_t>&, uint32_t) override { throw errStoreNotBound; }
  std::map<uint32_t, int64_t> AvatarUsage(const Context&) override { throw errStoreNotBound; }
  std::vector<uint32_t> ClearAvatar(const Context&, uint32_t) override { throw errStoreNotBound; }
  author::Author Create(const Context&, const author::Author&) override { throw errStoreNotBound; }
  void DeleteMovingCredits(const Context&, uint32_t, std::optional<uint32_t>) override { throw errStoreNotBound; }
  void DeleteUncrediting(const Context&, uint32_t) override { throw errStoreNotBound; }
  std::vector<author::Author> FindByAvatar(const Context&, uint32_t) override { throw errStoreNotBound; }
  author::Author Get(const Context&, uint32_t) override { throw errStoreNotBound; }
  author::Author GetBySlug(const Context&, const std::string&) override { throw errStoreNotBound; }
  author::Author GetByUserID(const Context&, uint32_t) override { throw errStoreNotBound; }
  author::Page List(const Context&, const author::ListQuery&) override { throw errStoreNotBound; }
  int64_t RepointAvatar(const Context&, const std::vector<uint32_t>&, uint32_t) override { throw errStoreNotBound; }
  author::Author Update(const Context&, const author::Author&) override { throw errStoreNotBound; }
};

class unboundEntries final : public entry::Repository {
 public:
  int CountByContentType(const Context&, uint32_t) override { throw errStoreNotBound; }
  entry::Entry Create(const Context&, const entry::Entry&) override { throw errStoreNotBound; }
  void Delete(const Context&, uint32_t, uint32_t) override { throw errStoreNotBound; }
  void DeleteByContentType(const Context&, uint32_t) override { throw errStoreNotBound; }
  std::vector<entry::Entry> FindByFieldValue(const Context&, uint32_t, std::string_view, const platform::json::Value&,
                                             uint32_t) override {
    throw errStoreNotBound;
  }
  entry::Entry Get(const Context&, uint32_t, uint32_t) override { throw errStoreNotBound; }
  std::vector<entry::Entry> ListByCreator(const Context&, uint32_t) override { throw errStoreNotBound; }
  entry::PageResult ListPage(const Context&, const entry::Filters&) override { throw errStoreNotBound; }
  entry::Entry Update(const Context&, const entry::Entry&) override { throw errStoreNotBound; }
};

class unboundImages final : public image::Repository {
 public:
  image::Counts Counts(const Context&) override { throw errStoreNotBound; }
  image::Image Create(const Context&, const image::Image&) override { throw errStoreNotBound; }
  void Delete(const Context&, uint32_t) override { throw errStoreNotBound; }
  bool ExistsByStoredName(const Context&, std::string_view) override { throw errStoreNotBound; }
  std::vector<image::Image> FindByHash(const Context&, std::string_view) override { throw errStoreNotBound; }
  image::Image Get(const Context&, uint32_t) override { throw errStoreNotBound; }
  std::vector<image::Image> List(const Context&, const image::SearchQuery&) override { throw errStoreNotBound; }
  std::vector<image::Image> ListByStoredNames(const Context&, const std::vector<std::string>&) override {
    throw errStoreNotBound;
  }
  std::vector<image::Image> ListByUploader(const Context&, uint32_t) override { throw errStoreNotBound; }
  std::vector<image::Image> ListDuplicates(const Context&) override { throw errStoreNotBound; }
  std::vector<image::Image> ListMissingMetadata(const Context&) override { throw errStoreNotBound; }
  image::Image Rename(const Context&, uint32_t, std::string_view) override { throw errStoreNotBound; }
  void UpdateMetadata(const Context&, uint32_t, const image::Metadata&) override { throw errStoreNotBound; }
};

// Fresh stores on one transaction's handle; one article store serves as
// both Articles and ArticleSEO.
struct boundStores {
  explicit boundStores(const sql::DB& tx) : articles(tx), sites(tx), localization(tx) {}

  transaction::Repositories bundle() {
    return transaction::Repositories{articles, sites, authors, entries, images, localization, articles};
  }

  ArticleRepository articles;
  SiteRepository sites;
  unboundAuthors authors;
  unboundEntries entries;
  unboundImages images;
  LocalizationRepository localization;
};

}  // namespace

void Transactor::Run(const Context& ctx, const std::function<void(const transaction::Repositories&)>& fn) {
  try {
    db_.WithContext(ctx).Transaction([&](const sql::DB& tx) {
      boundStores stores(tx);
      fn(stores.bundle());
    });
  } catch (const errors::Error& e) {
    if (database::IsLockContention(db_, e)) throw transaction::LockTimeout(e);
    throw;
  }
}

std::unique_ptr<Transactor> NewTransactor(const sql::DB& db) { return std::make_unique<Transactor>(db); }

}  // namespace kestrune::infrastructure::persistence::repositories
