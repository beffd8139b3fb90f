/*
 * Carries out the create, edit, delete, set-default and list operations on sites. The writing ones
 * share one path: an event is given its target, the work runs inside recordingFailure, and the
 * event is recorded once the write has returned. An edit has three steps whose order matters:
 * apply builds the edited copy, changes compares it with the stored site, and save runs only when
 * that list is not empty. The stored site is loaded outside recordingFailure, because without it
 * the event has no target.
 */
#include "internal/infrastructure/useCases/siteUseCases.h"

#include "internal/infrastructure/useCases/auditFailures.h"
#include "internal/infrastructure/useCases/siteAudit.h"
#include "platform/errors/errors.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;
namespace role = domain::role;
using platform::context::Context;

namespace {

constexpr std::string_view kDefaultTitleTemplate = "%title% | %site%";
constexpr std::string_view kTitlePlaceholder = "%title%";
constexpr std::string_view kDefaultRobots = "index";
constexpr std::string_view kNewSiteTimeZone = "UTC";
// A time zone change needs the Owner: the permission that stands for it.
constexpr std::string_view kTimeZonePermission = "system.transfer_ownership";

// Built on the first call and returned by reference, so the rows outlive each call that uses them.
// Only the apply step of an edit passes them, since the time zone permission is checked there.
const std::vector<failureReason>& timeZoneOwnerOnlyReason() {
  static const std::vector<failureReason> rows = {
      {role::ErrMissingPermission, "Only the Owner can change the time zone."},
  };
  return rows;
}

audit::Event siteEvent(std::string action, audit::Target target) {
  audit::Event e = audit::NewEvent(std::move(action), audit::CategorySites);
  e.Target = std::move(target);
  return e;
}

// The image is read only for its error: the result is dropped, and an exception from Get ends the
// operation before the site is written. No id means nothing to check.
void ensureImage(const Context& ctx, domain::image::Repository& images, std::optional<uint32_t> id) {
  if (id) images.Get(ctx, *id);
}

// Null and the empty string become the same text, so the change list can't tell one from the
// other.
std::string orEmpty(const std::optional<std::string>& v) { return v.value_or(""); }

}  // namespace

// Absent and empty differ: absent gives "%title% | %site%", while an empty string lacks %title%
// and throws. "%title% - News" comes back unchanged; "News" throws.
std::string resolveTitleTemplate(const std::optional<std::string>& titleTemplate) {
  if (!titleTemplate) return std::string(kDefaultTitleTemplate);
  if (titleTemplate->find(kTitlePlaceholder) == std::string::npos) throw site::ErrTitleTemplateMissingTitle;
  return *titleTemplate;
}

// ---- creation ----

site::Site CreateSiteUseCase::Create(const Context& ctx, const CreateSiteCommand& command) {
  // There is no id before the site is stored, so until then the event names it by the requested
  // name alone.
  audit::Event event = siteEvent("site.create", audit::NewTarget("site", "", command.Name));
  site::Site created;
  recordingFailure(ctx, *recorder, event, [&] { created = create(ctx, command); });
  event.Target = siteTarget(created);
  recorder->Record(ctx, std::move(event));
  return created;
}

// The checks come before the single write at the end, so a refused command stores nothing.
site::Site CreateSiteUseCase::create(const Context& ctx, const CreateSiteCommand& command) {
  site::Site s;
  s.BaseURL = site::NormalizeBaseURL(command.BaseURL);
  s.Locale = site::NormalizeLocale(command.Locale);
  ensureImage(ctx, *imageRepository, command.DefaultSocialImageID);
  s.TitleTemplate = resolveTitleTemplate(command.TitleTemplate);
  if (isKeyTaken(ctx, *siteRepository, command.Key)) throw site::ErrSiteKeyExists;
  s.Name = command.Name;
  s.Key = command.Key;
  s.DefaultSocialImageID = command.DefaultSocialImageID;
  s.DefaultRobots = command.DefaultRobots.empty() ? std::string(kDefaultRobots) : command.DefaultRobots;
  s.IsDefault = command.IsDefault;
  s.SiteName = command.SiteName;
  s.DefaultDescription = command.DefaultDescription;
  // The command carries no time zone. UpdateSiteUseCase, which checks for the Owner, can change it
  // later.
  s.TimeZone = std::string(kNewSiteTimeZone);
  return siteRepository->Create(ctx, s);
}

// ---- editing ----

site::Site UpdateSiteUseCase::Update(const Context& ctx, const UpdateSiteCommand& command) {
  site::Site current;
  try {
    current = siteRepository->Get(ctx, command.SiteID);
  } catch (const std::exception& e) {
    throw errors::From(e);
  }
  audit::Event event = siteEvent("site.edit", siteTarget(current));

  site::Site edited;
  recordingFailure(
      ctx, *recorder, event, [&] { edited = apply(ctx, current, command); }, timeZoneOwnerOnlyReason());

  // Compared with the edited copy rather than the saved row, because an empty list must be known
  // before a transaction is opened.
  std::vector<audit::Change> list = changes(ctx, current, edited);
  if (list.empty()) return current;

  site::Site saved;
  recordingFailure(ctx, *recorder, event, [&] { saved = save(ctx, current, edited); });
  // After a rename the event names the site as saved; up to here it carries the old name.
  event.Target = siteTarget(saved);
  event.Changes = std::move(list);
  recorder->Record(ctx, std::move(event));
  return saved;
}

// Works on a copy in memory: fields the patch carries replace the copy's, the others stay as
// stored. Nothing is written, so a throw halfway leaves the stored site as it was.
site::Site UpdateSiteUseCase::apply(const Context& ctx, const site::Site& current, const UpdateSiteCommand& command) {
  const SitePatch& p = command.Patch;
  // Checked before anything else, so that a non-owner learns nothing about
  // the rest of the edit.
  if (p.TimeZone.Set && !command.Grants.IsOwner()) {
    throw errors::Make<role::MissingPermissionError>(std::string(kTimeZonePermission));
  }
  // Sending the flag at all is refused, false included, because the test is for presence. The key
  // is milder: repeating the stored one is accepted.
  if (p.IsDefault) throw site::ErrDefaultFlagRoute;
  if (p.Key && *p.Key != current.Key) throw site::ErrSiteKeyImmutable;

  site::Site s = current;
  if (p.Name) s.Name = *p.Name;
  if (p.BaseURL) s.BaseURL = site::NormalizeBaseURL(*p.BaseURL);
  if (p.DefaultRobots) s.DefaultRobots = *p.DefaultRobots;
  if (p.Locale.Set) s.Locale = site::NormalizeLocale(p.Locale.Value);
  // {true, 7} sets image 7, {true, nullopt} removes the image and {false, nullopt} keeps the
  // stored one. Testing Value alone could not tell the last two apart.
  if (p.DefaultSocialImageID.Set) {
    ensureImage(ctx, *imageRepository, p.DefaultSocialImageID.Value);
    s.DefaultSocialImageID = p.DefaultSocialImageID.Value;
  }
  if (p.SiteName) s.SiteName = *p.SiteName;
  // A template is present here, so the default never applies: an empty one throws instead of
  // resetting the field.
  if (p.TitleTemplate) s.TitleTemplate = resolveTitleTemplate(p.TitleTemplate);
  if (p.DefaultDescription) s.DefaultDescription = *p.DefaultDescription;
  if (p.PublicURLPattern.Set) s.PublicURLPattern = site::NormalizePublicURLPattern(p.PublicURLPattern.Value);
  if (p.TimeZone.Set) s.TimeZone = site::NormalizeTimeZone(p.TimeZone.Value);
  return s;
}

// A field that apply learns to edit must be compared here too: an edit touching only an unlisted
// field gives an empty list and is not saved. Key and IsDefault are left out because apply refuses
// to change them.
std::vector<audit::Change> UpdateSiteUseCase::changes(const Context& ctx, const site::Site& before,
                                                      const site::Site& after) {
  std::vector<audit::Change> out;
  audit::AppendTextChange(out, "name", before.Name, after.Name);
  audit::AppendTextChange(out, "base_url", before.BaseURL, after.BaseURL);
  audit::AppendTextChange(out, "default_robots", before.DefaultRobots, after.DefaultRobots);
  audit::AppendTextChange(out, "locale", orEmpty(before.Locale), orEmpty(after.Locale));
  // Compared by id: two images may share a file name.
  if (before.DefaultSocialImageID != after.DefaultSocialImageID) {
    // Going from one image to another of the same file name gives an entry with equal text on both
    // sides. It still makes the list non-empty, so the edit is saved.
    out.push_back(audit::TextChange("default_social_image",
                                    imageLabel(ctx, *imageRepository, before.DefaultSocialImageID),
                                    imageLabel(ctx, *imageRepository, after.DefaultSocialImageID)));
  }
  audit::AppendTextChange(out, "site_name", before.SiteName, after.SiteName);
  audit::AppendTextChange(out, "title_template", before.TitleTemplate, after.TitleTemplate);
  audit::AppendTextChange(out, "default_description", before.DefaultDescription, after.DefaultDescription);
  audit::AppendTextChange(out, "public_url_pattern", orEmpty(before.PublicURLPattern), orEmpty(after.PublicURLPattern));
  audit::AppendTextChange(out, "time_zone", before.TimeZone, after.TimeZone);
  return out;
}

// Both writes go through the repositories of one transaction, so a new description is not stored
// without marking the summaries that depend on it.
site::Site UpdateSiteUseCase::save(const Context& ctx, const site::Site& stored, const site::Site& edited) {
  site::Site saved;
  transactor->Run(ctx, [&](const domain::transaction::Repositories& tx) {
    saved = tx.Sites.Update(ctx, edited);
    // The SEO rules read the site's description as the fallback of every
    // article's, so their stored summaries no longer hold.
    if (saved.DefaultDescription != stored.DefaultDescription) tx.ArticleSEO.MarkSiteSEOStale(ctx, saved.ID);
  });
  return saved;
}

// ---- deletion ----

void DeleteSiteUseCase::Delete(const Context& ctx, uint32_t siteID, std::optional<uint32_t> destination,
                               bool destinationInvalid) {
  site::Site s;
  try {
    s = siteRepository->Get(ctx, siteID);
  } catch (const std::exception& e) {
    throw errors::From(e);
  }
  audit::Event event = siteEvent("site.delete", siteTarget(s));
  recordingFailure(ctx, *recorder, event, [&] { remove(ctx, s, destination, destinationInvalid); });
  recorder->Record(ctx, std::move(event));
}

// The order decides the answer: the default site is refused even when it is empty, and a site
// without articles is deleted before the destination is looked at, so a malformed one is ignored
// then.
void DeleteSiteUseCase::remove(const Context& ctx, const site::Site& s, std::optional<uint32_t> destination,
                               bool destinationInvalid) {
  if (s.IsDefault) throw site::ErrDeleteDefaultSite;
  if (s.ArticleCount == 0) {
    siteRepository->DeleteMovingArticles(ctx, s.ID, std::nullopt);
    return;
  }
  siteRepository->DeleteMovingArticles(ctx, s.ID, destinationFor(ctx, s, destination, destinationInvalid));
}

// For site 4, no destination throws ErrSiteHasArticles, 0 or 4 throws
// ErrInvalidSiteReassignDestination, and 9 is returned once Get has read it. The malformed flag is
// tested first, since a malformed parameter may come with an empty destination and would otherwise
// be answered as a missing one.
uint32_t DeleteSiteUseCase::destinationFor(const Context& ctx, const site::Site& s, std::optional<uint32_t> destination,
                                           bool destinationInvalid) {
  if (destinationInvalid) throw site::ErrInvalidSiteReassignDestination;
  if (!destination) throw site::ErrSiteHasArticles;
  if (*destination == 0 || *destination == s.ID) throw site::ErrInvalidSiteReassignDestination;
  siteRepository->Get(ctx, *destination);
  return *destination;
}

// ---- the default site ----

site::Site SetDefaultSiteUseCase::SetDefault(const Context& ctx, uint32_t siteID) {
  site::Site s;
  try {
    s = siteRepository->Get(ctx, siteID);
  } catch (const std::exception& e) {
    throw errors::From(e);
  }
  // Already the default: returned before an event is built, so repeating the request writes and
  // records nothing.
  if (s.IsDefault) return s;
  audit::Event event = siteEvent("site.set_default", siteTarget(s));
  site::Site updated;
  recordingFailure(ctx, *recorder, event, [&] { updated = siteRepository->SetDefault(ctx, siteID); });
  recorder->Record(ctx, std::move(event));
  return updated;
}

// ---- listing ----

site::Page ListSitesUseCase::ListPage(const Context& ctx, const std::string& q, int64_t page, int64_t size) {
  try {
    return siteRepository->Find(ctx, site::ListQuery{q, page, size});
  } catch (const std::exception& e) {
    throw errors::From(e);
  }
}

}  // namespace kestrune::infrastructure::useCases
