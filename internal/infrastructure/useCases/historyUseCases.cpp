/*
 * Turns activity events into stored versions of articles and entries, and serves the settings,
 * purge and cleanup of that history. Notice looks an event's action up in a table: creates and
 * edits lead to capture, which reads the item back from its store, reduces it to JSON and appends
 * a version if the data differs from the latest one, while deletes lead to the forget methods. The
 * settings decide what capture keeps and what Tick removes, but they do not hold back forgetting
 * or purging. Settings changes, purges and cleanups that removed something are reported as audit
 * events after the store has been changed.
 */
#include "internal/infrastructure/useCases/historyUseCases.h"

#include <algorithm>
#include <map>
#include <utility>

#include "internal/domain/article/errors.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::useCases {

namespace audit = domain::audit;
namespace history = domain::history;
namespace context = platform::context;
namespace errors = platform::errors;
namespace json = platform::json;
namespace timeutil = platform::timeutil;

// Thrown by subjectOfEvent for other target types; when that happens inside Notice it ends as a
// log line.
const errors::Error errNotVersionedTarget = errors::New("the event target is not an article or an entry");

namespace {

// A missing parameter and one that is not a string both give empty text, so AsString is reached
// for string values alone.
std::string textParam(const audit::Event& event, std::string_view key) {
  auto it = event.Params.find(key);
  if (it == event.Params.end() || !it->second.IsString()) return "";
  return it->second.AsString();
}

using versionReaction = std::function<void(CaptureVersionUseCase&, const context::Context&, const audit::Event&)>;

// The action is moved into the closure because the parameter is gone once captureAs returns. The
// name given here is what the version carries, so "article.edit" and "entry.edit" are both kept as
// "edit".
versionReaction captureAs(std::string action) {
  return
      [action = std::move(action)](CaptureVersionUseCase& uc, const context::Context& ctx, const audit::Event& event) {
        uc.capture(ctx, subjectOfEvent(event), action, event.Actor);
      };
}

// An action missing from this table is ignored by Notice, so a new kind of event needs a row here.
// The table is built on the first call and shared by later ones.
const std::map<std::string, versionReaction, std::less<>>& versionReactions() {
  static const std::map<std::string, versionReaction, std::less<>> table{
      {"article.create", captureAs("create")},
      {"article.edit", captureAs("edit")},
      {"entry.create", captureAs("create")},
      {"entry.edit", captureAs("edit")},
      {"article.delete",
       [](CaptureVersionUseCase& uc, const context::Context& ctx, const audit::Event& e) { uc.forgetSubject(ctx, e); }},
      {"entry.delete",
       [](CaptureVersionUseCase& uc, const context::Context& ctx, const audit::Event& e) { uc.forgetSubject(ctx, e); }},
      {"content_type.delete", [](CaptureVersionUseCase& uc, const context::Context& ctx,
                                 const audit::Event& e) { uc.forgetContentType(ctx, e); }},
  };
  return table;
}

}  // namespace

// The id is parsed before the type is looked at, so a target with both a bad id and a foreign type
// fails with the parse error. The 32-bit limit given to ParseUint keeps the cast from cutting
// digits off. For an article the kind doubles as the content type key, which lets the settings
// exclude "article" like a content type; an entry takes its key, such as "news", from the event's
// parameters.
history::Subject subjectOfEvent(const audit::Event& event) {
  const auto id = static_cast<uint32_t>(platform::text::ParseUint(event.Target.ID, 10, 32));
  if (event.Target.Type == history::KindEntry) {
    return history::Subject{std::string(history::KindEntry), textParam(event, "content_type"), id};
  }
  if (event.Target.Type == history::KindArticle) {
    return history::Subject{std::string(history::KindArticle), std::string(history::KindArticle), id};
  }
  throw errNotVersionedTarget;
}

// The content type counts too, because the snapshot of an entry loads its type first and would
// fail there if the type went away.
bool isGone(const errors::Error& err) {
  return errors::Is(err, domain::article::ErrArticleNotFound) || errors::Is(err, domain::entry::ErrEntryNotFound) ||
         errors::Is(err, domain::contenttype::ErrContentTypeNotFound);
}

// Two article versions can differ just in what is copied here, so a field left out neither creates
// a version nor comes back from one. Authors are reduced to their IDs in the article's order:
// reordering them changes the list, renaming one does not.
history::ArticleContent articleContentOf(const domain::article::Article& a) {
  history::ArticleContent c;
  c.Title = a.Title;
  c.Body = a.Body;
  c.Excerpt = a.Excerpt;
  c.SEOTitle = a.SEOTitle;
  c.SEODescription = a.SEODescription;
  c.CoverImageID = a.CoverImageID;
  c.CoverImageAlt = a.CoverImageAlt;
  c.SocialTitle = a.SocialTitle;
  c.SocialDescription = a.SocialDescription;
  c.SocialImageID = a.SocialImageID;
  c.CanonicalURL = a.CanonicalURL;
  c.Noindex = a.Noindex;
  for (const auto& b : a.Authors) c.AuthorIDs.push_back(b.ID);
  return c;
}

// Walking the schema instead of the data gives the field order and drops stray keys in one pass. A
// field without a value is omitted, not stored as null.
json::Object entrySnapshot(const domain::contenttype::ContentType& type, const json::Object& data) {
  json::Object out;
  for (const auto& f : type.Fields) {
    auto it = data.find(f.Key);
    if (it != data.end()) out.emplace(f.Key, it->second);
  }
  return out;
}

CaptureVersionUseCase::CaptureVersionUseCase(std::shared_ptr<history::Repository> versions,
                                             std::shared_ptr<history::SettingsRepository> settings,
                                             std::shared_ptr<domain::article::Repository> articles,
                                             std::shared_ptr<domain::contenttype::Repository> contentTypes,
                                             std::shared_ptr<domain::entry::Repository> entries, Clock now,
                                             Logger logger)
    : versions_(std::move(versions)),
      settings_(std::move(settings)),
      articles_(std::move(articles)),
      contentTypes_(std::move(contentTypes)),
      entries_(std::move(entries)),
      now_(std::move(now)),
      logger_(std::move(logger)) {
  // Notice calls logger_ without checking it, so it must hold a function from here on. now_ gets
  // no such default and has to be supplied.
  if (!logger_) logger_ = [](std::string_view line) { platform::log::Println(line); };
}

// Unknown actions and outcomes other than success return silently. The reactions throw freely and
// rely on the catch here, which keeps a history failure from reaching whoever reported the event.
void CaptureVersionUseCase::Notice(const context::Context& ctx, const audit::Event& event) {
  const auto& table = versionReactions();
  auto found = table.find(event.Action);
  if (found == table.end()) return;
  if (event.Outcome != audit::OutcomeSuccess) return;
  try {
    found->second(*this, ctx, event);
  } catch (const std::exception& e) {
    errors::Error err = errors::From(e);
    // The wording is the same for deletes, where it was the forgetting that failed.
    logger_("history: could not keep the version of " + event.Target.Type + " " + event.Target.ID + " after " +
            event.Action + ": " + err.Text());
  }
}

// The version holds what the stores contain at the time of this call; the event contributes the
// subject, the action and the actor.
void CaptureVersionUseCase::capture(const context::Context& ctx, const history::Subject& subject,
                                    const std::string& action, const audit::Actor& actor) {
  const history::Settings s = settings_->Get(ctx);
  // Checked before the item is read, so an excluded type or switched-off recording costs no
  // further store access.
  if (!s.Keeps(subject.ContentTypeKey)) return;
  json::Object data;
  try {
    data = snapshot(ctx, subject);
  } catch (const std::exception& e) {
    errors::Error err = errors::From(e);
    // The item can vanish between the event and this read. There is then no state to keep, and it
    // is not treated as a failure.
    if (isGone(err)) return;
    throw err;
  }
  // Compared with the latest version alone: a title going One, Two, One gives three versions,
  // while saving One twice in a row gives one.
  if (auto latest = versions_->Latest(ctx, subject); latest && latest->SameData(data)) return;
  history::Version v = history::NewVersion(subject, action, std::move(data), actor, now_());
  // A restore arrives as an ordinary edit whose context carries the number of the version it came
  // from; 0 means no restore. With 1 in the context the new version is marked "restore" from 1. A
  // restore that changes nothing has already returned above.
  if (const uint32_t from = history::RestoredFrom(ctx); from != 0 && action == "edit") {
    v.Action = "restore";
    v.RestoredFrom = from;
  }
  versions_->Append(ctx, v);
}

// Article subjects need articles_ alone. For an entry the type comes first, since the subject has
// the type's key while the entry lookup wants its ID and the snapshot its fields.
json::Object CaptureVersionUseCase::snapshot(const context::Context& ctx, const history::Subject& subject) {
  if (subject.IsArticle()) return articleContentOf(articles_->Get(ctx, subject.ID)).Data();
  const domain::contenttype::ContentType type = contentTypes_->GetByKey(ctx, subject.ContentTypeKey);
  return entrySnapshot(type, entries_->Get(ctx, type.ID, subject.ID).Data);
}

// Works from the event without loading the item, which a successful delete has already removed,
// and without asking the settings.
void CaptureVersionUseCase::forgetSubject(const context::Context& ctx, const audit::Event& event) {
  versions_->DeleteSubject(ctx, subjectOfEvent(event));
}

// The key is taken from the parameters and not looked up, as the type itself is already deleted.
void CaptureVersionUseCase::forgetContentType(const context::Context& ctx, const audit::Event& event) {
  versions_->DeleteContentType(ctx, textParam(event, "content_type"));
}

// ---- settings ----

HistorySettingsView GetHistorySettingsUseCase::Get(const context::Context& ctx) {
  HistorySettingsView v;
  v.Settings = settings_->Get(ctx);
  v.Stats = versions_->Stats(ctx);
  v.ByType = versions_->StatsByType(ctx);
  return v;
}

// Returns the keys sorted and without duplicates, so equal selections compare equal whatever order
// they were sent in: news, article, news becomes article, news.
std::vector<std::string> UpdateHistorySettingsUseCase::knownTypeKeys(const context::Context& ctx,
                                                                     const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    // Articles have no content type to look up, so their key is accepted as it is.
    if (k != history::KindArticle) {
      try {
        contentTypes_->GetByKey(ctx, k);
      } catch (const std::exception& e) {
        errors::Error err = errors::From(e);
        // An unknown key is the caller's mistake and becomes a settings error; other failures of
        // the lookup pass on as they are.
        if (errors::Is(err, domain::contenttype::ErrContentTypeNotFound)) throw history::ErrInvalidHistorySettings;
        throw err;
      }
    }
    out.push_back(k);
  }
  // std::unique drops neighbouring duplicates only, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Works on a copy of the current settings, which leaves the caller's original intact for the later
// comparison.
history::Settings UpdateHistorySettingsUseCase::applied(const context::Context& ctx, history::Settings current,
                                                        const HistorySettingsPatch& patch) {
  if (patch.Enabled) current.Enabled = *patch.Enabled;
  if (patch.RetentionDays) current.RetentionDays = *patch.RetentionDays;
  if (patch.MaxMB) current.MaxMB = *patch.MaxMB;
  // An empty list that is present clears the exclusions; an absent one leaves them alone.
  if (patch.ExcludedTypes) current.ExcludedTypes = knownTypeKeys(ctx, *patch.ExcludedTypes);
  // Runs on the merged result and throws before Update saves anything.
  current.Validate();
  return current;
}

std::vector<audit::Change> historySettingsChanges(const history::Settings& before, const history::Settings& after) {
  auto joined = [](const std::vector<std::string>& keys) {
    std::string out;
    // The separator is chosen while out still lacks the new key, so the first key gets none:
    // article and news give "article, news".
    for (const auto& k : keys) out += (out.empty() ? "" : ", ") + k;
    return out;
  };
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  std::vector<audit::Change> changes;
  audit::AppendTextChange(changes, "enabled", flag(before.Enabled), flag(after.Enabled));
  audit::AppendTextChange(changes, "retention_days", std::to_string(before.RetentionDays),
                          std::to_string(after.RetentionDays));
  audit::AppendTextChange(changes, "max_mb", std::to_string(before.MaxMB), std::to_string(after.MaxMB));
  audit::AppendTextChange(changes, "excluded_types", joined(before.ExcludedTypes), joined(after.ExcludedTypes));
  return changes;
}

// The order matters: a refused patch throws before Save, and a failed Save throws before the
// event, so a recorded change is one that was stored.
history::Settings UpdateHistorySettingsUseCase::Update(const context::Context& ctx, const HistorySettingsPatch& patch) {
  const history::Settings before = settings_->Get(ctx);
  const history::Settings after = applied(ctx, before, patch);
  settings_->Save(ctx, after);
  std::vector<audit::Change> changes = historySettingsChanges(before, after);
  // A patch that alters nothing is still saved but leaves no event.
  if (!changes.empty()) {
    audit::Event e = audit::NewEvent("system.history_settings_changed", audit::CategorySystem);
    e.Changes = std::move(changes);
    recorder_->Record(ctx, std::move(e));
  }
  return after;
}

// ---- purge and cleanup ----

void PurgeHistoryUseCase::record(const context::Context& ctx, int64_t removed, const std::string& contentTypeKey) {
  // Recorded even when nothing was removed, since the request itself is what the event documents.
  audit::Event e = audit::NewEvent("system.history_purge", audit::CategorySystem);
  e.Params["removed"] = json::Value(removed);
  // An empty key stands for a purge of the whole history, and the event then names no type.
  if (!contentTypeKey.empty()) e.Params["content_type"] = json::Value(contentTypeKey);
  recorder_->Record(ctx, std::move(e));
}

// The deletion comes first because the event carries its count; if it throws, nothing is recorded.
int64_t PurgeHistoryUseCase::PurgeAll(const context::Context& ctx) {
  const int64_t n = versions_->DeleteAll(ctx);
  record(ctx, n, "");
  return n;
}

int64_t PurgeHistoryUseCase::PurgeType(const context::Context& ctx, const std::string& contentTypeKey) {
  const int64_t n = versions_->DeleteContentType(ctx, contentTypeKey);
  record(ctx, n, contentTypeKey);
  return n;
}

// The size is measured again after each batch, as versions differ in size. The last batch may take
// the total well below the limit, by up to batchSize_ versions more than needed.
int64_t CleanupHistoryUseCase::trimTo(const context::Context& ctx, int64_t limit, int64_t& removed) {
  int64_t trimmed = 0;
  while (versions_->Stats(ctx).SizeBytes > limit) {
    const int64_t n = versions_->DeleteOldest(ctx, batchSize_);
    // With nothing left to delete the size cannot fall any further, and without this exit the loop
    // would not end.
    if (n == 0) break;
    trimmed += n;
    // Counted batch by batch through the reference, so the caller still has the number if a later
    // batch throws.
    removed += n;
  }
  return trimmed;
}

// Uses a background context because no request stands behind a scheduled run. Age goes before
// size, so the size step measures what the age step left and deletes no more than it must.
history::CleanupResult CleanupHistoryUseCase::Tick(timeutil::Time now) {
  const context::Context ctx = context::Background();
  const history::Settings s = settings_->Get(ctx);
  int64_t removed = 0;
  if (auto cutoff = s.Cutoff(now)) removed += versions_->DeleteOlderThan(ctx, *cutoff);
  if (s.HasSizeLimit()) {
    try {
      trimTo(ctx, s.MaxBytes(), removed);
    } catch (const std::exception& e) {
      // What went by age and by earlier batches stays gone; the failure
      // is the scheduler's to log and no event is recorded.
      errors::Error err = errors::From(e);
      // The count travels in the error text: 6 removed by age and one batch of 4 before the
      // failure give "removed=10".
      throw errors::Wrap("removed=" + std::to_string(removed), err);
    }
  }
  // Runs that removed nothing stay out of the activity log.
  if (removed > 0) {
    audit::Event e = audit::NewEvent("system.history_cleanup", audit::CategorySystem);
    e.Actor = audit::SystemActor();
    e.Source = audit::SourceSystem;
    e.Params["removed"] = json::Value(removed);
    recorder_->Record(ctx, std::move(e));
  }
  return history::CleanupResult{removed};
}

}  // namespace kestrune::infrastructure::useCases
