/*
 * Merges images with equal content into one kept image, on request or on a schedule, and moves
 * their uses to it. The planner groups duplicates by hash, counts their uses and chooses which to
 * keep; the preview shows that plan with its fingerprint. A run plans again under a lock, compares
 * the fingerprint if one was given, and merges group by group, so one failed group does not stop
 * the rest. Manual runs and the scheduler share Execute but record different audit events.
 */
#include "internal/infrastructure/useCases/purgeUseCases.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/infrastructure/useCases/GetMediaUsageUseCase.h"
#include "internal/infrastructure/useCases/auditFailures.h"
#include "platform/compiler/warnings.h"
#include "platform/crypto/crypto.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"

namespace kestrune::infrastructure::useCases {

namespace article = domain::article;
namespace audit = domain::audit;
namespace errors = platform::errors;
namespace image = domain::image;
namespace json = platform::json;
namespace purge = domain::purge;

namespace {

// Both bounds are themselves allowed.
constexpr int kMinIntervalDays = 1;
constexpr int kMaxIntervalDays = 365;

// Uses first, then the older upload, then the lower id.
bool isBetterToKeep(const std::map<uint32_t, int64_t>& uses, const image::Image& candidate,
                    const image::Image& current) {
  // The map must hold both ids, as at() throws for a missing one; planGroup enters every image of
  // the group before it compares.
  const int64_t a = uses.at(candidate.ID);
  const int64_t b = uses.at(current.ID);
  if (a != b) return a > b;
  if (candidate.CreatedAt != current.CreatedAt) return candidate.CreatedAt < current.CreatedAt;
  return candidate.ID < current.ID;
}

// Nothing for a group none of whose images is used: copies nobody shows are
// neither planned nor purged.
std::optional<purgeGroup> planGroup(const std::vector<image::Image>& images,
                                    const std::vector<article::Article>& articles,
                                    const std::map<uint32_t, int64_t>& counted) {
  // The counts passed in do not include articles, so these are added here. An article counts once
  // per image, however often it shows it. With uses of 1, 4 and 4 for images 3, 5 and 8, the older
  // upload of 5 and 8 is kept; if that is 8, the merged ids are 3 and 5.
  std::map<uint32_t, int64_t> uses;
  bool used = false;
  for (const image::Image& img : images) {
    auto it = counted.find(img.ID);
    int64_t n = it == counted.end() ? 0 : it->second;
    for (const article::Article& a : articles) {
      if (articleMentionsImage(a, img)) ++n;
    }
    uses[img.ID] = n;
    if (n > 0) used = true;
  }
  if (!used) return std::nullopt;
  // Needs at least one image. The caller's groups meet this, since a group comes into being with
  // its first image.
  const image::Image* kept = &images.front();
  for (size_t i = 1; i < images.size(); ++i) {
    if (isBetterToKeep(uses, images[i], *kept)) kept = &images[i];
  }
  purgeGroup g;
  g.kept = *kept;
  g.keptUsage = uses.at(kept->ID);
  for (const image::Image& img : images) {
    if (img.ID != kept->ID) g.mergedIds.push_back(img.ID);
  }
  std::sort(g.mergedIds.begin(), g.mergedIds.end());
  return g;
}

// Only articles that show an image about to be merged away count; those showing just the kept one
// need no change.
std::set<uint32_t> articlesUsingCopies(const std::vector<image::Image>& images,
                                       const std::vector<article::Article>& articles, const purgeGroup& g) {
  std::set<uint32_t> ids;
  for (const article::Article& a : articles) {
    for (const image::Image& img : images) {
      if (img.ID != g.kept.ID && articleMentionsImage(a, img)) {
        ids.insert(a.ID);
        break;
      }
    }
  }
  return ids;
}

// The number of failed groups appears only when there are any, so an event without it means that
// no group failed.
void setRunParams(audit::Event& e, const purge::RunResult& r) {
  e.Params["merged"] = json::Value(r.Merged);
  e.Params["articles_updated"] = json::Value(r.ArticlesUpdated);
  if (r.FailedGroups > 0) e.Params["failed_groups"] = json::Value(r.FailedGroups);
}

audit::Event systemPurgeEvent() {
  audit::Event e = audit::NewEvent("system.media_purge", audit::CategorySystem);
  e.Actor = audit::SystemActor();
  e.Source = audit::SourceSystem;
  return e;
}

}  // namespace

// Kept image 4 with copies 7 and 9, then kept image 12 with copy 15, give the text "4:7,9;12:15;",
// which is hashed. The order of groups and ids is part of the text, so both must be sorted before,
// or the same library would give different fingerprints. Use counts are not part of it.
std::string fingerprintOf(const std::vector<purgeGroup>& groups) {
  std::string text;
  for (const purgeGroup& g : groups) {
    text += std::to_string(g.kept.ID) + ":";
    KESTRUNE_GCC12_STRING_RESTRICT_BEGIN
    for (size_t i = 0; i < g.mergedIds.size(); ++i) text += (i ? "," : "") + std::to_string(g.mergedIds[i]);
    KESTRUNE_GCC12_STRING_RESTRICT_END
    text += ";";
  }
  return platform::crypto::Sha256Hex(text);
}

// Reads only and changes nothing, so preview and run can both call it. The same library state
// gives the same groups in the same order.
purgePlan purgePlanner::plan(const platform::context::Context& ctx) const {
  const std::vector<image::Image> duplicates = imageRepository_->ListDuplicates(ctx);
  article::Filters all;
  // A single page would miss uses in the other articles and could make a used image look unused.
  all.Unpaged = true;
  const std::vector<article::Article> articles = articleRepository_->FindByFilters(ctx, all);
  purgePlan p;
  // The entry index is built once here and handed to every merge of a run.
  const entryCounter counter = [&](const platform::context::Context& c) {
    // The counter writes into the plan as a side effect, so the index is filled only once
    // combinedImageUsage has called it.
    p.index = entries_.index(c);
    std::map<uint32_t, int64_t> counts;
    for (const auto& [id, list] : p.index.byImage) counts[id] = static_cast<int64_t>(list.size());
    return counts;
  };
  const std::map<uint32_t, int64_t> uses = combinedImageUsage(ctx, *sites_, *authors_, counter);

  std::map<std::string, std::vector<image::Image>> byHash;
  for (const image::Image& img : duplicates) {
    // Images without a hash are left out; otherwise they would all fall into one group and be
    // merged as equals.
    if (!img.SHA256.empty()) byHash[img.SHA256].push_back(img);
  }
  std::set<uint32_t> usingCopies;
  for (auto& [hash, images] : byHash) {
    // Makes the result independent of the order in which the store returned the images.
    std::sort(images.begin(), images.end(), [](const image::Image& a, const image::Image& b) { return a.ID < b.ID; });
    std::optional<purgeGroup> g = planGroup(images, articles, uses);
    if (!g) continue;
    const std::set<uint32_t> ids = articlesUsingCopies(images, articles, *g);
    // A set across all groups, so an article that shows copies from two groups is counted once.
    usingCopies.insert(ids.begin(), ids.end());
    p.copies += static_cast<int64_t>(g->mergedIds.size());
    p.groups.push_back(std::move(*g));
  }
  p.articles = static_cast<int64_t>(usingCopies.size());
  // An image belongs to one group only, so the kept ids differ and this order is unambiguous. The
  // fingerprint below depends on it.
  std::sort(p.groups.begin(), p.groups.end(),
            [](const purgeGroup& a, const purgeGroup& b) { return a.kept.ID < b.kept.ID; });
  p.fingerprint = fingerprintOf(p.groups);
  return p;
}

PurgePreview PreviewPurgeUseCase::Preview(const platform::context::Context& ctx) const {
  const purgePlan p = planner_.plan(ctx);
  // Only the list is cut; the totals and the fingerprint cover all groups. With 5 more groups than
  // the limit, More is 5.
  const size_t shown = std::min(p.groups.size(), kPurgePreviewListed);
  PurgePreview out;
  out.Groups = static_cast<int64_t>(p.groups.size());
  out.Copies = p.copies;
  out.Articles = p.articles;
  for (size_t i = 0; i < shown; ++i) {
    const purgeGroup& g = p.groups[i];
    out.List.push_back(PurgePreviewGroup{g.kept.ID, g.kept.Filename, g.kept.Path, g.keptUsage,
                                         static_cast<int64_t>(g.mergedIds.size())});
  }
  out.More = static_cast<int64_t>(p.groups.size() - shown);
  out.Fingerprint = p.fingerprint;
  return out;
}

// Throws ErrPurgeRunning or ErrLibraryChanged before anything is merged. Without a fingerprint the
// fresh plan is carried out as it is.
purge::RunResult RunPurgeUseCase::Execute(const platform::context::Context& ctx,
                                          const std::optional<std::string>& fingerprint) {
  // A second run on this object is turned away at once instead of waiting. The lock is held until
  // the function returns, so planning, merging and saving belong to one run.
  std::unique_lock<std::mutex> held(guard_, std::try_to_lock);
  if (!held.owns_lock()) throw purge::ErrPurgeRunning;
  const purgePlan p = planner_.plan(ctx);
  // An empty fingerprint never matches: the plan's is always 64 digits.
  if (fingerprint && *fingerprint != p.fingerprint) throw purge::ErrLibraryChanged;
  purge::RunResult r;
  r.GroupsTotal = static_cast<int64_t>(p.groups.size());
  std::set<uint32_t> articles;
  for (const purgeGroup& g : p.groups) {
    // The groups merged so far stay merged; the run is not saved.
    ctx.ThrowIfDone();
    MergeMediaResult m;
    try {
      m = merge_->merge(ctx, g.kept.ID, g.mergedIds, &p.index);
    } catch (const std::exception&) {
      // A copy changed since the plan; the other groups go on.
      r.FailedGroups++;
      continue;
    }
    r.GroupsPurged++;
    r.Merged += m.Merged;
    r.SitesUpdated += m.SitesUpdated;
    r.AuthorsUpdated += m.AuthorsUpdated;
    // Collected as ids, since one article can be changed by several groups and must count once.
    articles.insert(m.UpdatedArticleIDs.begin(), m.UpdatedArticleIDs.end());
  }
  r.ArticlesUpdated = static_cast<int64_t>(articles.size());
  try {
    // Reached also when there was nothing to merge or some groups failed, so the time of the run
    // is stored in those cases too.
    repository_->SaveLastRun(ctx, now_(), r.Merged, r.ArticlesUpdated);
  } catch (const std::exception& e) {
    errors::Error err = errors::From(e);
    platform::log::Println("purge: could not record the run result: " + err.Text());
    // The caller sees a failure although the merges above are already done and stay in place.
    throw err;
  }
  return r;
}

purge::RunResult RunPurgeUseCase::Run(const platform::context::Context& ctx,
                                      const std::optional<std::string>& fingerprint) {
  audit::Event event = audit::NewEvent("media.purge", audit::CategoryMedia);
  purge::RunResult r;
  recordingFailure(ctx, *recorder_, event, [&] { r = Execute(ctx, fingerprint); });
  // The counts are known only once Execute has returned, so they are added to the event
  // afterwards.
  setRunParams(event, r);
  recorder_->Record(ctx, std::move(event));
  return r;
}

void PurgeSchedulerUseCase::recordFailedRun(const errors::Error& err) {
  // A run that was turned away because another holds the lock did nothing, and leaves no failure
  // event.
  if (errors::Is(err, purge::ErrPurgeRunning)) return;
  audit::Event e = systemPurgeEvent();
  e.Outcome = std::string(audit::OutcomeFailed);
  e.FailureReason = reasonFor(err);
  // The background context lets the event be written even if the run ended because its own context
  // was done.
  recorder_->Record(platform::context::Background(), std::move(e));
}

scheduler::PurgeTick PurgeSchedulerUseCase::Tick(const platform::context::Context& ctx, platform::timeutil::Time now) {
  const purge::Settings s = repository_->Get(ctx);
  const std::optional<platform::timeutil::Time> due = s.NextPurgeAt();
  // No due time means nothing is scheduled; a tick exactly at the due time runs.
  if (!due || now < *due) return {};
  // Nobody has seen a preview here, so there is no fingerprint to compare.
  const purge::RunResult r = onFailure([&] { return runner_->Execute(ctx, std::nullopt); },
                                       [&](const errors::Error& err) { recordFailedRun(err); });
  // A run without groups leaves no event, yet the tick still reports that it ran.
  if (r.GroupsTotal > 0) {
    audit::Event e = systemPurgeEvent();
    setRunParams(e, r);
    recorder_->Record(platform::context::Background(), std::move(e));
  }
  return scheduler::PurgeTick{r, true};
}

// An argument left out keeps its stored value. The interval is checked before anything is loaded,
// so a bad one also stops a change of the switch.
purge::Settings UpdatePurgeSettingsUseCase::Update(const platform::context::Context& ctx, std::optional<bool> enabled,
                                                   std::optional<int64_t> intervalDays) {
  if (intervalDays && (*intervalDays < kMinIntervalDays || *intervalDays > kMaxIntervalDays)) {
    throw purge::ErrInvalidPurgeInterval;
  }
  purge::Settings s = repository_->Get(ctx);
  if (enabled) {
    // Only switching on starts the interval anew.
    if (*enabled && !s.AutoPurgeEnabled) s.EnabledAt = now_();
    s.AutoPurgeEnabled = *enabled;
  }
  if (intervalDays) s.AutoPurgeIntervalDays = static_cast<int>(*intervalDays);
  repository_->Save(ctx, s);
  return s;
}

}  // namespace kestrune::infrastructure::useCases
