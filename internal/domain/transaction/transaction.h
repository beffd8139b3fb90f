#pragma once
// Work inside one database transaction, with the repositories bound to it,
// and the context of the work that follows a committed one.
#include <chrono>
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

// Marks a failure that came before anything was changed (a client that left
// while its write waited for the site's turn or for a connection): the
// failure keeps its text and its causes, and also matches ErrNotBegun.
extern const errors::Error ErrNotBegun;
errors::Error NotBegun(const errors::Error& err);

// Implemented by the data-access layer.
class Transactor {
 public:
  virtual ~Transactor() = default;
  // Starts one transaction bound to the context, calls fn once with the
  // bundle, commits when it returns and rolls back when it throws (the error
  // is thrown on, lock contention as LockTimeout, a cancellation before the
  // transaction began as NotBegun).
  virtual void Run(const context::Context& ctx, const std::function<void(const Repositories&)>& fn) = 0;
  // Run, for a transaction that locks the row of one site first
  // (Sites.LockSite). Such transactions of this process for one site wait
  // for their turn here, in arrival order and for as long as ctx lasts,
  // before they take a connection, with at most one of them waiting at the
  // database: otherwise every one the database makes wait for the row holds
  // one of the pool's connections meanwhile, and the readers queue behind
  // them.
  virtual void RunForSite(const context::Context& ctx, uint32_t siteID,
                          const std::function<void(const Repositories&)>& fn) = 0;
};

// How long the work that belongs to a committed write may still take once
// its request has ended: the activity event, the version and the webhook
// deliveries that follow it, the files and mail it leaves behind. Long
// enough to wait out a busy database a few times over, short enough that a
// stuck store cannot hold a worker for ever.
inline constexpr std::chrono::seconds kAfterCommitLimit{30};

// The context for that work: the request's values (audit origin, caller)
// without its cancellation, ending after kAfterCommitLimit instead. The
// write is done and may have been answered; a client that goes away, or a
// server that stops answering it, must not take what belongs to the write
// with it.
context::Context AfterCommit(const context::Context& request);

}  // namespace kestrune::domain::transaction
