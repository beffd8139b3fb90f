/*
 * Reads and changes the languages of sites, and records what was done in the audit log. An update
 * locks the site, checks the client's revision, plans the new rows and writes them in one
 * transaction; the change event follows once that has ended. The setup locks every pending site,
 * refuses unless each has a chosen language, then confirms them and fills in their articles, also
 * in one transaction. In both, a failure inside the transaction is recorded through the failure
 * handler, with a lock timeout first turned into the matching refusal.
 */
#include "internal/infrastructure/useCases/languageUseCases.h"

#include <algorithm>
#include <set>

#include "internal/domain/language/language.h"
#include "internal/infrastructure/useCases/auditFailures.h"
#include "internal/infrastructure/useCases/siteAudit.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;
namespace site = domain::site;
namespace transaction = domain::transaction;
using platform::context::Context;

namespace {

constexpr std::string_view kSetupAction = "site.language_setup";
constexpr std::string_view kLanguagesEditAction = "site.languages_edit";

// The tag of the first default row; empty when none is.
std::string defaultTag(const std::vector<localization::Row>& rows) {
  for (const auto& r : rows) {
    if (r.IsDefault) return r.Tag;
  }
  return "";
}

// A lock another transaction held, reported as the domain's refusal while
// still matching the lock error.
errors::Error asContention(const errors::Error& err, const errors::Error& refusal) {
  // Other errors pass through unchanged. A timeout gets both texts, refusal first, and wraps both
  // errors, so a caller can test for either one.
  if (!errors::Is(err, transaction::ErrLockTimeout)) return err;
  return errors::WithText(refusal.Text() + ": " + err.Text(), refusal, err);
}

}  // namespace

localization::View readSiteLanguages(const Context& ctx, localization::Repository& languages, const site::Site& s) {
  std::vector<localization::Row> rows = languages.Rows(ctx, s.ID);
  localization::CountsByTag counts = languages.VersionCounts(ctx, s.ID);
  return localization::BuildView(rows, counts, s.Locale);
}

std::vector<site::Site> pendingSites(const Context& ctx, site::Repository& sites, localization::Repository& languages) {
  std::vector<site::Site> all = sites.List(ctx);
  std::map<uint32_t, bool> confirmed = languages.ConfirmedSites(ctx);
  std::vector<site::Site> out;
  for (auto& s : all) {
    // Presence in the map decides; the bool stored with the id isn't read.
    if (!confirmed.contains(s.ID)) out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const site::Site& a, const site::Site& b) { return a.ID < b.ID; });
  return out;
}

// ---- the language view ----

localization::View GetSiteLanguagesUseCase::Get(const Context& ctx, const std::string& key) {
  try {
    // Takes no lock, so the rows may change once they are read. Update therefore compares the
    // revision again under the site's lock.
    return readSiteLanguages(ctx, *localization, sites->GetByKey(ctx, key));
  } catch (const std::exception& e) {
    throw errors::From(e);
  }
}

// ---- the language update ----

localization::View UpdateSiteLanguagesUseCase::Update(const Context& ctx, const UpdateSiteLanguagesCommand& command) {
  // Declared outside the transaction so that the failure handler can use it too. A failure after
  // the site was found is recorded with its target; one for an unknown key has none.
  audit::Event event = audit::NewEvent(std::string(kLanguagesEditAction), audit::CategorySites);
  std::vector<localization::Row> current;
  std::vector<localization::Row> next;
  localization::View view;
  onFailure(
      [&] {
        transactor->Run(ctx, [&](const transaction::Repositories& tx) {
          site::Site s = tx.Sites.GetByKey(ctx, command.Key);
          event.Target = siteTarget(s);
          // Waits for other writers of the site, so that the revision checked
          // below is the one the write replaces.
          tx.Sites.LockSite(ctx, s.ID);
          current = tx.Localization.Rows(ctx, s.ID);
          // Before the revision: a site waiting for the setup refuses every body.
          if (localization::ConfirmedDefaultTag(current).empty()) throw localization::ErrNoConfirmedDefaultLanguage;
          if (localization::Revision(current) != command.Revision) throw localization::ErrLanguagesChanged;
          localization::CountsByTag counts = tx.Localization.VersionCounts(ctx, s.ID);
          std::vector<localization::Entry> entries;
          entries.reserve(command.Languages.size());
          for (const auto& l : command.Languages) entries.push_back({l.Lang, l.Enabled, l.SocialLocale});
          // The counts were read under the same lock as the rows, so the plan and the write below
          // work from one state of the site.
          next = localization::Plan(current, counts, command.Default, entries);
          replaceLanguages(ctx, s.ID, current, next, tx);
          // Read through the transaction, so the view includes the rows just written.
          view = readSiteLanguages(ctx, tx.Localization, s);
        });
      },
      [&](errors::Error& err) {
        err = asContention(err, localization::ErrLanguagesChanged);
        recordFailure(ctx, *recorder, err, {}, std::move(event));
      });
  // Reached after the transaction has ended, so a change isn't recorded before it is stored. An
  // update that leaves both the default and the label as they were gives an empty list and no
  // event.
  std::vector<audit::Change> list = languageChanges(current, next);
  if (!list.empty()) {
    event.Changes = std::move(list);
    recorder->Record(ctx, std::move(event));
  }
  return view;
}

// Equal rows return before anything is checked or written. Otherwise exactly one row must be the
// default, which is tested before the replacement so that a bad set never reaches the store.
// Moving the default from "en" to "fr" also marks the site's SEO data stale; switching off another
// language doesn't.
void replaceLanguages(const Context& ctx, uint32_t siteID, const std::vector<localization::Row>& current,
                      const std::vector<localization::Row>& next, const transaction::Repositories& tx) {
  if (localization::SameRows(current, next)) return;
  if (std::count_if(next.begin(), next.end(), [](const localization::Row& r) { return r.IsDefault; }) != 1) {
    throw localization::ErrOneDefaultLanguage;
  }
  tx.Localization.Replace(ctx, siteID, next);
  // Every article's resolved language metadata follows the default.
  if (defaultTag(current) != defaultTag(next)) tx.ArticleSEO.MarkSiteSEOStale(ctx, siteID);
}

std::vector<audit::Change> languageChanges(const std::vector<localization::Row>& before,
                                           const std::vector<localization::Row>& after) {
  std::vector<audit::Change> out;
  audit::AppendTextChange(out, "default_language", defaultTag(before), defaultTag(after));
  audit::AppendTextChange(out, "languages", languagesLabel(before), languagesLabel(after));
  return out;
}

std::string languagesLabel(const std::vector<localization::Row>& rows) {
  // Sorting a copy leaves the caller's rows alone and makes the label independent of row order, so
  // a mere reordering doesn't show up as a language change.
  std::vector<localization::Row> sorted = rows;
  std::sort(sorted.begin(), sorted.end(),
            [](const localization::Row& a, const localization::Row& b) { return a.Tag < b.Tag; });
  std::vector<std::string> parts;
  parts.reserve(sorted.size());
  for (const auto& r : sorted) {
    std::string part = r.Tag;
    if (!r.Enabled) part += " (off)";
    if (r.SocialLocale) part += " [" + *r.SocialLocale + "]";
    parts.push_back(std::move(part));
  }
  return platform::text::Join(parts, ", ");
}

// ---- the language setup ----

LanguageSetup GetLanguageSetupUseCase::Get(const Context& ctx) {
  try {
    LanguageSetup out;
    for (const auto& s : pendingSites(ctx, *sites, *localization)) out.Sites.push_back(localization::NewPendingSite(s));
    out.Available = localization::Available();
    return out;
  } catch (const std::exception& e) {
    throw errors::From(e);
  }
}

std::map<std::string, std::string> normalizeSetupChoices(const std::vector<localization::SetupChoice>& choices) {
  std::map<std::string, std::string> out;
  for (const auto& c : choices) {
    // The tag is normalised before the key is checked, so an entry with both a bad tag and a
    // repeated key fails for its tag.
    std::string tag = domain::language::Normalize(c.Lang);
    // A key may appear once, even with the same tag: "news" with "en" twice is refused instead of
    // the later entry being dropped.
    if (!out.emplace(c.Key, std::move(tag)).second) throw localization::ErrDuplicateSite;
  }
  return out;
}

// Sites can become pending between the read and the lock, hence the loop. If the first read gives
// 1 and 3, both are locked; if the next gives 1, 3 and 5, only 5 is locked; a read with nothing
// new ends it. The list returned is that last read, so a site confirmed by someone else before its
// lock was taken drops out, though it stays locked.
std::vector<site::Site> lockPendingSites(const Context& ctx, const transaction::Repositories& tx) {
  std::set<uint32_t> locked;
  for (;;) {
    std::vector<site::Site> pending = pendingSites(ctx, tx.Sites, tx.Localization);
    std::vector<uint32_t> fresh;
    for (const auto& s : pending) {
      if (!locked.contains(s.ID)) fresh.push_back(s.ID);
    }
    if (fresh.empty()) return pending;
    // Never waits: a setup that meets another one's lock gives up at once.
    tx.Sites.TryLockSites(ctx, fresh);
    locked.insert(fresh.begin(), fresh.end());
  }
}

std::vector<std::string> skippedChoices(const std::map<std::string, std::string>& choices,
                                        const std::vector<site::Site>& pending) {
  std::set<std::string> pendingKeys;
  for (const auto& s : pending) pendingKeys.insert(s.Key);
  std::vector<std::string> out;
  // The map keeps its keys in ascending byte order.
  for (const auto& [key, tag] : choices) {
    if (!pendingKeys.contains(key)) out.push_back(key);
  }
  return out;
}

localization::SetupResult ApplyLanguageSetupUseCase::Apply(const Context& ctx,
                                                           const std::vector<localization::SetupChoice>& choices) {
  // Serves the failure case only; success is recorded with one event per site instead.
  audit::Event event = audit::NewEvent(std::string(kSetupAction), audit::CategorySites);
  confirmed done;
  onFailure([&] { done = confirm(ctx, choices); },
            [&](errors::Error& err) {
              err = asContention(err, localization::ErrSetupInProgress);
              recordFailure(ctx, *recorder, err, {}, std::move(event));
            });
  // Must come before the return, which moves the result that the events are built from.
  recordConfirmed(ctx, done);
  return std::move(done.result);
}

ApplyLanguageSetupUseCase::confirmed ApplyLanguageSetupUseCase::confirm(
    const Context& ctx, const std::vector<localization::SetupChoice>& choices) {
  std::map<std::string, std::string> chosen = normalizeSetupChoices(choices);
  confirmed done;
  transactor->Run(ctx, [&](const transaction::Repositories& tx) {
    // Starts from nothing on each run of the callback, so a repeated run can't add to the sites
    // and totals of an earlier one.
    done = confirmed{};
    // Called only for the error it throws on an unknown key, which is thereby refused before any
    // lock is taken.
    for (const auto& [key, tag] : chosen) tx.Sites.GetByKey(ctx, key);
    std::vector<site::Site> pending = lockPendingSites(ctx, tx);
    // Checks all sites before the first write. With "news" and "blog" pending, a choice for "news"
    // alone is refused. The reverse is allowed: a choice for a site that isn't pending ends up in
    // the skipped list.
    for (const auto& s : pending) {
      if (!chosen.contains(s.Key)) throw localization::ErrPendingSiteNeedsLanguage;
    }
    for (const auto& s : pending) {
      localization::SetupAssignment a = confirmSite(ctx, chosen.at(s.Key), tx, s);
      done.result.Assigned += a.Assigned;
      done.result.Sites.push_back(std::move(a));
      // Pushed together with the assignment above, so that both lists keep the same length and
      // order; recordConfirmed pairs them by index.
      done.sites.push_back(s);
    }
    done.result.Skipped = skippedChoices(chosen, pending);
  });
  return done;
}

localization::SetupAssignment ApplyLanguageSetupUseCase::confirmSite(const Context& ctx, const std::string& tag,
                                                                     const transaction::Repositories& tx,
                                                                     const site::Site& s) {
  // Both writes share the caller's transaction, so a site isn't left confirmed with its articles
  // unassigned if a later site fails. The second returns the number reported as assigned.
  tx.Localization.ConfirmSetup(ctx, s.ID, tag);
  int64_t assigned = tx.Articles.AssignUnassignedLanguage(ctx, s.ID, tag);
  return localization::SetupAssignment{s.Key, tag, assigned};
}

void ApplyLanguageSetupUseCase::recordConfirmed(const Context& ctx, const confirmed& done) {
  for (size_t i = 0; i < done.sites.size(); ++i) {
    const localization::SetupAssignment& a = done.result.Sites[i];
    audit::Event e = audit::NewEvent(std::string(kSetupAction), audit::CategorySites);
    e.Target = siteTarget(done.sites[i]);
    // The old value is empty because a pending site had no confirmed default.
    e.Changes.push_back(audit::TextChange("default_language", "", a.Lang));
    e.Params["assigned"] = platform::json::Value(a.Assigned);
    recorder->Record(ctx, std::move(e));
  }
}

}  // namespace kestrune::infrastructure::useCases
