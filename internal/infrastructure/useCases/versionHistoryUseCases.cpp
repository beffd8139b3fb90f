/*
 * Every read and restore here passes one access check first: the caller's grants for the item's
 * type, then the item's creator looked up in its own repository. Listings then page through the
 * version or event store. A restore loads the version, notes the newest version number, runs the
 * ordinary edit under a context marked with the restored number, and reads the newest number
 * again. The difference between the two numbers tells whether that edit saved a version. The
 * restore event goes out last, so a refused or failed edit leaves none.
 */
#include "internal/infrastructure/useCases/versionHistoryUseCases.h"

#include "internal/domain/audit/changes.h"
#include "internal/domain/role/role.h"
#include "internal/domain/transaction/transaction.h"
#include "internal/infrastructure/useCases/articleTarget.h"
#include "platform/errors/errors.h"

namespace kestrune::infrastructure::useCases {

namespace audit = domain::audit;
namespace history = domain::history;
namespace role = domain::role;
namespace errors = platform::errors;
namespace json = platform::json;
using platform::context::Context;

namespace {

// For an article the kind doubles as the content type key, so authorize can pass ContentTypeKey to
// the grants without branching on the kind.
history::Subject articleSubject(uint32_t id) {
  return history::Subject{std::string(history::KindArticle), std::string(history::KindArticle), id};
}

// An entry's id only means something together with its type key, which creatorOf turns into the
// type's ID before loading the entry.
history::Subject entrySubject(std::string_view typeKey, uint32_t id) {
  return history::Subject{std::string(history::KindEntry), std::string(typeKey), id};
}

// The edit that sets every content field a version keeps. No revision is
// compared, and site, slug and dismissed checks stay as they are.
UpdateArticleCommand restoreCommand(const history::ArticleContent& c, const domain::article::BodyFormat& format) {
  using domain::article::Nullable;
  // An absent image id becomes an explicit null, so a version without a cover or social image asks
  // for none rather than leaving the command's field untouched.
  auto nullable = [](const std::optional<uint32_t>& id) {
    return id ? Nullable<uint32_t>::Of(*id) : Nullable<uint32_t>::Null();
  };
  UpdateArticleCommand cmd;
  cmd.Title = c.Title;
  cmd.Body = c.Body;
  cmd.AuthorIDs = c.AuthorIDs;
  cmd.Excerpt = c.Excerpt;
  cmd.SEOTitle = c.SEOTitle;
  cmd.SEODescription = c.SEODescription;
  cmd.CoverImageID = nullable(c.CoverImageID);
  cmd.CoverImageAlt = c.CoverImageAlt;
  cmd.SocialTitle = c.SocialTitle;
  cmd.SocialDescription = c.SocialDescription;
  cmd.SocialImageID = nullable(c.SocialImageID);
  cmd.CanonicalURL = c.CanonicalURL;
  cmd.Noindex = c.Noindex;
  // The format is the requester's choice for the returned body and does not come from the version.
  cmd.Format = format;
  return cmd;
}

}  // namespace

void historyAccess::authorize(const Context& ctx, std::string_view permission, const history::Subject& subject,
                              const ContentCaller& caller) const {
  // A caller without any scope fails here for existing and missing items alike, while a caller
  // with some scope gets the not-found error from creatorOf below.
  if (caller.Grants.ScopeFor(permission, subject.ContentTypeKey) == role::ScopeNone) {
    throw errors::Make<role::MissingPermissionError>(std::string(permission));
  }
  const uint32_t creator = creatorOf(ctx, subject);
  // With scope "own" the outcome depends on comparing these two ids: an article created by ada is
  // refused to bob, but an "all" scope covers it.
  if (!caller.Grants.Permits(permission, subject.ContentTypeKey, caller.UserID, creator)) {
    throw errors::Make<role::MissingPermissionError>(std::string(permission));
  }
}

// Loads the whole item for its CreatedBy alone; a missing item surfaces as the repository's own
// error, which authorize lets through.
uint32_t historyAccess::creatorOf(const Context& ctx, const history::Subject& subject) const {
  if (subject.IsArticle()) return articles_->Get(ctx, subject.ID).CreatedBy;
  const domain::contenttype::ContentType type = contentTypes_->GetByKey(ctx, subject.ContentTypeKey);
  return entries_->Get(ctx, type.ID, subject.ID).CreatedBy;
}

VersionListPage ListVersionsUseCase::List(const Context& ctx, const history::Subject& subject,
                                          const ContentCaller& caller, int page, int size) {
  const history::Paging paging{page, size};
  paging.Validate();
  access_.authorize(ctx, "content.read", subject, caller);
  history::Page found = versions_->List(ctx, subject, paging);
  // Recording is looked up by content type key, so the page can tell why a list has stopped
  // growing or is empty.
  const history::Settings settings = settings_->Get(ctx);
  return VersionListPage{std::move(found.Items), found.Total, page, size, settings.Recording(subject.ContentTypeKey)};
}

history::Version ListVersionsUseCase::Get(const Context& ctx, const history::Subject& subject, uint32_t number,
                                          const ContentCaller& caller) {
  access_.authorize(ctx, "content.read", subject, caller);
  return versions_->Get(ctx, subject, number);
}

ItemHistoryPage ListItemHistoryUseCase::List(const Context& ctx, const history::Subject& subject,
                                             const ContentCaller& caller, int page, int size) {
  // The temporary only validates. The same two numbers go into the filter below, so a bad page
  // never reaches the event store.
  history::Paging{page, size}.Validate();
  access_.authorize(ctx, "content.read", subject, caller);
  audit::Filter filter;
  filter.Target = subject.Target();
  filter.Outcome = std::string(audit::OutcomeSuccess);
  filter.Page = page;
  filter.Size = size;
  audit::Page found = events_->List(ctx, filter);
  return ItemHistoryPage{std::move(found.Items), found.Total, page, size};
}

// The schema drives the loop, so a key that no field declares cannot enter the result, whichever
// object holds it. A field found in neither object is left out rather than set to null.
json::Object restoredData(const std::vector<domain::contenttype::Field>& fields, const json::Object& current,
                          const json::Object& version) {
  json::Object out;
  for (const auto& f : fields) {
    // Presence decides, not the value: a null stored in the version still replaces a current
    // value.
    if (auto it = version.find(f.Key); it != version.end()) {
      out.insert_or_assign(f.Key, it->second);
    } else if (auto cur = current.find(f.Key); cur != current.end()) {
      out.insert_or_assign(f.Key, cur->second);
    }
  }
  return out;
}

// Going from 5 to 6 gives 6; staying at 6 gives 0, meaning no version was saved. An after of 0,
// from a failed read, also gives 0.
uint32_t savedAs(uint32_t before, uint32_t after) { return after > before ? after : 0; }

// Restoring asks for content.update, while the listings ask for content.read. The check precedes
// the lookup, so a caller who is refused cannot find out which version numbers exist.
history::Version RestoreVersionUseCase::authorizedVersion(const Context& ctx, const history::Subject& subject,
                                                          uint32_t number, const ContentCaller& caller) {
  access_.authorize(ctx, "content.update", subject, caller);
  return versions_->Get(ctx, subject, number);
}

// Runs on both sides of the edit. Swallowing the failure matters most on the second call, where
// throwing would report an error for an edit that is already stored.
uint32_t RestoreVersionUseCase::latestNumber(const Context& ctx, const history::Subject& subject) {
  // Only compared to tell whether the restore saved a version; a store that
  // cannot answer counts as no version, and the restore reports none saved.
  try {
    auto latest = versions_->Latest(ctx, subject);
    return latest ? latest->Number : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

void RestoreVersionUseCase::recordRestore(const Context& ctx, uint32_t restored, uint32_t saved, audit::Event event) {
  event.Params["version"] = json::Value(static_cast<int64_t>(restored));
  // The key is left out rather than stored as 0, so an event carrying saved_as always names a real
  // version.
  if (saved != 0) event.Params["saved_as"] = json::Value(static_cast<int64_t>(saved));
  recorder_->Record(ctx, std::move(event));
}

std::pair<domain::article::Article, uint32_t> RestoreVersionUseCase::RestoreArticle(
    const Context& ctx, uint32_t id, uint32_t number, const ContentCaller& caller,
    const domain::article::BodyFormat& format) {
  const history::Subject subject = articleSubject(id);
  const history::Version version = authorizedVersion(ctx, subject, number, caller);
  // Decoding comes before the edit, so data that is not article content throws while the article
  // is still unchanged.
  const history::ArticleContent content = history::DecodeArticleContent(version.Data);
  // Must be read before Update, since the capture listener adds the new version during that call.
  const uint32_t before = latestNumber(ctx, subject);
  domain::article::Article updated =
      updateArticle_->Update(history::WithRestore(ctx, number), id, caller, restoreCommand(content, format));
  // The edit is in: the version it saved is named even if the client has left.
  const Context committed = domain::transaction::AfterCommit(ctx);
  const uint32_t saved = savedAs(before, latestNumber(committed, subject));
  // Builds the event from updated, so it has to stay ahead of the move in the return.
  recordRestore(ctx, number, saved, articleEvent("article.restore", updated));
  return {std::move(updated), saved};
}

// Follows the same order as RestoreArticle, but needs the type's fields and the entry's current
// data as well, because a version may lack fields the schema has gained since.
std::pair<TypedEntry, uint32_t> RestoreVersionUseCase::RestoreEntry(const Context& ctx, std::string_view typeKey,
                                                                    uint32_t id, uint32_t number,
                                                                    const ContentCaller& caller) {
  const history::Subject subject = entrySubject(typeKey, id);
  const history::Version version = authorizedVersion(ctx, subject, number, caller);
  const domain::contenttype::ContentType type = access_.contentTypes()->GetByKey(ctx, typeKey);
  const domain::entry::Entry current = access_.entries()->Get(ctx, type.ID, id);
  const uint32_t before = latestNumber(ctx, subject);
  // Sends the merged object rather than the version's raw data, so the edit receives just the
  // fields the schema declares today.
  TypedEntry updated = updateEntry_->Update(history::WithRestore(ctx, number), typeKey, id,
                                            restoredData(type.Fields, current.Data, version.Data), caller);
  // The edit is in: the version it saved is named even if the client has left.
  const Context committed = domain::transaction::AfterCommit(ctx);
  const uint32_t saved = savedAs(before, latestNumber(committed, subject));
  recordRestore(ctx, number, saved, audit::EntryEvent("entry.restore", updated.Entry.ID, updated.Entry.Data, type));
  return {std::move(updated), saved};
}

}  // namespace kestrune::infrastructure::useCases
