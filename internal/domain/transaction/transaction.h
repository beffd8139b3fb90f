#pragma once
// Work inside one database transaction, with the repositories bound to it.
#include <functional>

#include "internal/domain/article/repository.h"
#include "internal/domain/author/author.h"
#include "internal/domain/contenttype/contenttype.h"
#include "internal/domain/entry/entry.h"
#include "internal/domain/image/image.h"
#include "internal/domain/localization/localization.h"
#include "internal/domain/role/role.h"
#include "internal/domain/site/site.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace kestrune::domain::transaction {

namespace errors = platform::errors;
namespace context = platform::context;

// The repositories bound to one transaction; valid only while the function
// given to Run is running.
struct Repositories {
  article::Repository& Articles;
  site::Repository& Sites;
  author::Repository& Authors;
  entry::Repository& Entries;
  image::Repository& Images;
  localization::Repository& Localization;
  // The same article store as Articles.
  article::SEOIndex& ArticleSEO;
  contenttype::Repository& ContentTypes;
  role::Repository& Roles;
};

extern const errors::Error ErrLockTimeout;

// The error a transaction reports when the database gave up waiting for row
// locks: "<ErrLockTimeout>: <database text>", matching both ErrLockTimeout and
// the database's error.
errors::Error LockTimeout(const errors::Error& databaseError);

// Implemented by the data-access layer.
class Transactor {
 public:
  virtual ~Transactor() = default;
  // Starts one transaction bound to the context, calls fn once with the
  // bundle, commits when it returns and rolls back when it throws (the error
  // is thrown on, lock contention as LockTimeout).
  virtual void Run(const context::Context& ctx, const std::function<void(const Repositories&)>& fn) = 0;
};

}  // namespace kestrune::domain::transaction
