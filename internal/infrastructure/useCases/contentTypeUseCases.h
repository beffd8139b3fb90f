#pragma once
// Content types and the catalogue of built-in types. The routes check the
// schema permissions before these run, so none checks one itself. A
// successful create, delete, and an update that changed something record one
// "content" event; refusals record nothing.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/audit/audit.h"
#include "internal/domain/builtintype/builtintype.h"
#include "internal/domain/contenttype/contenttype.h"
#include "internal/domain/entry/entry.h"
#include "internal/domain/role/role.h"
#include "internal/domain/transaction/transaction.h"
#include "platform/context/context.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::useCases {

namespace contenttype = domain::contenttype;
using Clock = std::function<platform::timeutil::Time()>;

class CreateContentTypeUseCase {
 public:
  // The type is stored and the grants an earlier type of the same key left
  // behind are dropped in one transaction, so a new type never inherits them.
  CreateContentTypeUseCase(std::shared_ptr<contenttype::Repository> contentTypes,
                           std::shared_ptr<domain::transaction::Transactor> transactor, Clock now,
                           std::shared_ptr<domain::audit::Recorder> recorder)
      : contentTypes_(std::move(contentTypes)),
        transactor_(std::move(transactor)),
        now_(std::move(now)),
        recorder_(std::move(recorder)) {}

  contenttype::ContentType Create(const platform::context::Context& ctx, std::string_view key, std::string_view name,
                                  const std::optional<std::string>& icon, const std::vector<contenttype::Field>& fields,
                                  bool single);

 private:
  std::shared_ptr<contenttype::Repository> contentTypes_;
  std::shared_ptr<domain::transaction::Transactor> transactor_;
  Clock now_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
};

class UpdateContentTypeUseCase {
 public:
  UpdateContentTypeUseCase(std::shared_ptr<contenttype::Repository> contentTypes,
                           std::shared_ptr<domain::entry::Repository> entries, Clock now,
                           std::shared_ptr<domain::audit::Recorder> recorder)
      : contentTypes_(std::move(contentTypes)),
        entries_(std::move(entries)),
        now_(std::move(now)),
        recorder_(std::move(recorder)) {}

  // Replaces name, icon (none removes it) and fields; an absent single flag
  // keeps the stored one. Refuses a schema the stored entries would break.
  contenttype::ContentType Update(const platform::context::Context& ctx, std::string_view key, std::string_view name,
                                  const std::optional<std::string>& icon, const std::vector<contenttype::Field>& fields,
                                  std::optional<bool> single);

 private:
  std::shared_ptr<contenttype::Repository> contentTypes_;
  std::shared_ptr<domain::entry::Repository> entries_;
  Clock now_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
};

class DeleteContentTypeUseCase {
 public:
  DeleteContentTypeUseCase(std::shared_ptr<contenttype::Repository> contentTypes,
                           std::shared_ptr<domain::entry::Repository> entries,
                           std::shared_ptr<domain::role::Repository> roles,
                           std::shared_ptr<domain::audit::Recorder> recorder)
      : contentTypes_(std::move(contentTypes)),
        entries_(std::move(entries)),
        roles_(std::move(roles)),
        recorder_(std::move(recorder)) {}

  // ErrRelationTarget while another type relates to it, then
  // ErrContentTypeHasEntries while it holds entries.
  void Delete(const platform::context::Context& ctx, std::string_view key);

 private:
  std::shared_ptr<contenttype::Repository> contentTypes_;
  std::shared_ptr<domain::entry::Repository> entries_;
  std::shared_ptr<domain::role::Repository> roles_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
};

class ListContentTypesUseCase {
 public:
  explicit ListContentTypesUseCase(std::shared_ptr<contenttype::Repository> contentTypes)
      : contentTypes_(std::move(contentTypes)) {}
  std::vector<contenttype::ContentType> List(const platform::context::Context& ctx);

 private:
  std::shared_ptr<contenttype::Repository> contentTypes_;
};

class GetContentTypeUseCase {
 public:
  explicit GetContentTypeUseCase(std::shared_ptr<contenttype::Repository> contentTypes)
      : contentTypes_(std::move(contentTypes)) {}
  // ErrContentTypeNotFound.
  contenttype::ContentType GetByKey(const platform::context::Context& ctx, std::string_view key);

 private:
  std::shared_ptr<contenttype::Repository> contentTypes_;
};

struct ListBuiltinTypesUseCase {
  std::vector<domain::builtintype::Type> List() const;
};

struct GetBuiltinTypeUseCase {
  // ErrBuiltInTypeNotFound.
  domain::builtintype::Type Get(std::string_view key) const;
};

}  // namespace kestrune::infrastructure::useCases
