/*
 * Manages image presets together with the cached files generated from them. A preset's files are
 * purged before its row is changed or deleted, so a failed purge leaves the preset in place for
 * another try. The purges share purgeRow, which removes the stored file first and its cache row
 * second. Changes run inside recordingFailure for the failing path and record their own event
 * afterwards. Summaries and statistics join presets and file totals by preset name, and a preset
 * without files keeps the default figures.
 */
#include "internal/infrastructure/useCases/variantUseCases.h"

#include <algorithm>
#include <map>

#include "internal/domain/audit/changes.h"
#include "internal/domain/transaction/transaction.h"
#include "internal/infrastructure/useCases/auditFailures.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;

namespace {

// Presets are addressed by name, so the name serves as both the id and the label of the target.
audit::Event variantEvent(std::string action, std::string_view name) {
  audit::Event e = audit::NewEvent(std::move(action), audit::CategoryMedia);
  e.Target = audit::NewTarget("image_variant", std::string(name), std::string(name));
  return e;
}

audit::Event imageEvent(std::string action, const image::Image& img) {
  audit::Event e = audit::NewEvent(std::move(action), audit::CategoryMedia);
  e.Target = audit::NewTarget("image", std::to_string(img.ID), img.Filename);
  return e;
}

VariantSummary summaryOf(const Context& ctx, image::VariantFileRepository& files, image::Variant v) {
  // Reads the totals of the whole cache to pick out one preset, so a list of presets should not
  // call this per row.
  std::map<std::string, image::VariantFileTotals> totals = files.Totals(ctx);
  // The lookup comes before v is moved into the summary, which would leave its name unspecified.
  auto it = totals.find(v.Name);
  VariantSummary s{std::move(v)};
  if (it != totals.end()) s.GeneratedFiles = it->second.Files, s.CacheSize = it->second.Bytes;
  return s;
}

// Takes the saved preset, so the recorded action follows the state that was stored.
void recordToggle(const Context& ctx, audit::Recorder& recorder, const image::Variant& v) {
  recorder.Record(ctx, variantEvent(v.Enabled ? "media.variant_enable" : "media.variant_disable", v.Name));
}

// A read of the preset that does not take "Thumb" for "thumb", whatever the
// database's comparison rules.
image::Variant exactVariant(const Context& ctx, image::VariantRepository& variants, std::string_view name) {
  image::Variant v = variants.Get(ctx, name);
  if (v.Name != name) throw image::ErrVariantNotFound;
  return v;
}

}  // namespace

image::VariantSettings VariantDefinitionCommand::settings(const std::vector<image::VariantFormat>& encodable) const {
  // Normalised first, because the format searched for below is the normalised one. Checking here
  // keeps a preset that the renderer cannot encode from being stored.
  image::VariantSettings s = image::VariantSettings{Width, Height, Fit, Format, Quality}.Normalized();
  if (std::find(encodable.begin(), encodable.end(), s.Format) == encodable.end()) {
    throw image::ErrVariantFormatNotEncodable;
  }
  return s;
}

// ---- the cache primitives ----

void variantCache::purgeRow(const Context& ctx, const image::VariantFile& file) const {
  // The file goes before the row: in the other order a failed delete would leave a file that no
  // row points to. A file that is already missing counts as deleted, so a purge broken off halfway
  // can be repeated. Other errors are rethrown and the row stays.
  try {
    storage->Delete(ctx, file.CachedName);
  } catch (const errors::Error& e) {
    if (!errors::Is(e, image::ErrStoredContentNotFound)) throw;
  }
  // The file is gone: a row left behind would be served as a cached file.
  files->Delete(domain::transaction::AfterCommit(ctx), file.ID);
}

// Counts just the files whose row went too. With files of 100, 200 and 300 bytes and a failure at
// the second, the result is 2 files, 400 bytes and an error, and the caller decides what the error
// means.
variantCache::purged variantCache::purge(const Context& ctx, const std::vector<image::VariantFile>& list) const {
  purged out;
  for (const auto& f : list) {
    try {
      purgeRow(ctx, f);
      out.counts.Files += 1;
      out.counts.Bytes += f.Size;
    } catch (const std::exception& e) {
      // The others are purged all the same; the last failure is reported.
      out.err = errors::From(e);
    }
  }
  return out;
}

PurgeCounts variantCache::purgeVariant(const Context& ctx, std::string_view variantName) const {
  purged p = purge(ctx, files->ListByVariant(ctx, variantName));
  // Thrown after the remaining files were tried. The counts are lost then, but what was purged
  // stays purged, and a repeated call lists just the rows that are left.
  if (p.err) throw p.err;
  return p.counts;
}

void variantCache::purgeSource(const Context& ctx, std::string_view storedName) const {
  purged p = purge(ctx, files->ListBySource(ctx, storedName));
  if (p.err) throw p.err;
}

// ---- presets ----

std::vector<VariantSummary> ListVariantsUseCase::List(const Context& ctx) {
  std::vector<image::Variant> variants = variants_->List(ctx);
  // Read once for the whole list rather than once per preset.
  std::map<std::string, image::VariantFileTotals> totals = files_->Totals(ctx);
  std::vector<VariantSummary> out;
  out.reserve(variants.size());
  for (auto& v : variants) {
    auto it = totals.find(v.Name);
    VariantSummary s{std::move(v)};
    if (it != totals.end()) s.GeneratedFiles = it->second.Files, s.CacheSize = it->second.Bytes;
    out.push_back(std::move(s));
  }
  return out;
}

VariantSummary CreateVariantUseCase::Create(const Context& ctx, std::string_view name,
                                            const VariantDefinitionCommand& definition,
                                            std::optional<bool> generateOnUpload, std::optional<bool> enabled) {
  image::VariantSettings settings = definition.settings(renderer_->EncodableFormats());
  // Omitted flags take fixed defaults here: not generated on upload, but enabled. An update keeps
  // the present values instead.
  image::Variant candidate =
      image::NewVariant(name, settings, generateOnUpload.value_or(false), enabled.value_or(true), now_());
  audit::Event event = variantEvent("media.variant_create", candidate.Name);
  image::Variant stored = recordingFailure(ctx, *recorder_, event, [&] { return variants_->Create(ctx, candidate); });
  event.Params["fit"] = stored.Fit;
  event.Params["format"] = stored.Format;
  // Values that were not set are left out of the event instead of appearing as 0.
  if (stored.Width) event.Params["width"] = *stored.Width;
  if (stored.Height) event.Params["height"] = *stored.Height;
  if (stored.Quality) event.Params["quality"] = *stored.Quality;
  recorder_->Record(ctx, event);
  // The totals are not read for a new preset; the summary keeps its default figures.
  return VariantSummary{std::move(stored)};
}

UpdatedVariant UpdateVariantUseCase::Update(const Context& ctx, std::string_view name,
                                            const VariantDefinitionCommand& definition,
                                            std::optional<bool> generateOnUpload, std::optional<bool> enabled) {
  image::Variant current = variants_->Get(ctx, name);
  image::VariantSettings settings = definition.settings(renderer_->EncodableFormats());
  image::Variant candidate = current.WithSettings(settings);
  candidate.GenerateOnUpload = generateOnUpload.value_or(current.GenerateOnUpload);
  candidate.Enabled = enabled.value_or(current.Enabled);
  // Decides whether the cached files are outdated. Changing GenerateOnUpload or Enabled alone
  // leaves them in place.
  bool settingsChanged = !settings.IsSameAs(current.Settings());
  if (!settingsChanged && candidate.GenerateOnUpload == current.GenerateOnUpload &&
      candidate.Enabled == current.Enabled) {
    // Nothing differs, so there is no write, no new UpdatedAt and no event.
    return UpdatedVariant{summaryOf(ctx, *files_, current), 0};
  }
  audit::Event event = variantEvent("media.variant_update", current.Name);
  PurgeCounts purged;
  image::Variant saved;
  recordingFailure(ctx, *recorder_, event, [&] {
    // The cached files were made with the old settings and must go before the new ones are saved.
    // If the purge fails, the exception skips the update, so the files that are left still match
    // the stored preset.
    if (settingsChanged) purged = cache_.purgeVariant(ctx, current.Name);
    candidate.UpdatedAt = now_();
    saved = variants_->Update(ctx, candidate);
  });
  // One call can record two events, this one for the settings and a toggle below. A change of
  // GenerateOnUpload alone records neither.
  if (settingsChanged) {
    event.Params["purged_files"] = purged.Files;
    event.Changes = audit::VariantChanges(current.Settings(), saved.Settings());
    recorder_->Record(ctx, event);
  }
  if (saved.Enabled != current.Enabled) recordToggle(ctx, *recorder_, saved);
  // The totals are read again after the purge, so the summary shows the cache as it is now.
  return UpdatedVariant{summaryOf(ctx, *files_, std::move(saved)), purged.Files};
}

VariantSummary SetVariantEnabledUseCase::SetEnabled(const Context& ctx, std::string_view name, bool enabled) {
  image::Variant v = variants_->Get(ctx, name);
  // Setting the present state again is answered without a write or an event.
  if (v.Enabled == enabled) return summaryOf(ctx, *files_, std::move(v));
  v.Enabled = enabled;
  v.UpdatedAt = now_();
  // The event for a failure is named after the requested state, since there is no saved preset to
  // take it from. Cached files are kept in both directions.
  image::Variant saved = recordingFailure(
      ctx, *recorder_, variantEvent(enabled ? "media.variant_enable" : "media.variant_disable", v.Name),
      [&] { return variants_->Update(ctx, v); });
  recordToggle(ctx, *recorder_, saved);
  return summaryOf(ctx, *files_, std::move(saved));
}

void DeleteVariantUseCase::Delete(const Context& ctx, std::string_view name) {
  image::Variant v = variants_->Get(ctx, name);
  audit::Event event = variantEvent("media.variant_delete", v.Name);
  PurgeCounts purged;
  recordingFailure(ctx, *recorder_, event, [&] {
    // The files go first. If the preset were deleted first and the purge then failed, a second
    // attempt could no longer find the preset to finish the work.
    purged = cache_.purgeVariant(ctx, v.Name);
    variants_->Delete(ctx, v.Name);
  });
  event.Params["purged_files"] = purged.Files;
  event.Params["purged_bytes"] = purged.Bytes;
  recorder_->Record(ctx, event);
}

// ---- purges ----

PurgeCounts PurgeImageVariantUseCase::Purge(const Context& ctx, uint32_t imageID, std::string_view variantName) {
  image::Image img = images_->Get(ctx, imageID);
  image::Variant v = exactVariant(ctx, *variants_, variantName);
  audit::Event event = imageEvent("media.variant_purge_image", img);
  PurgeCounts counts;
  const bool cached = recordingFailure(ctx, *recorder_, event, [&] {
    // Cache rows are found by preset name and stored name, so the image's path is reduced to its
    // stored name first.
    std::optional<image::VariantFile> file = files_->Find(ctx, v.Name, image::StoredName(img.Path));
    if (!file) return false;
    variantCache::purged p = cache_.purge(ctx, {*file});
    if (p.err) throw p.err;
    counts = p.counts;
    return true;
  });
  // Without a cached file the answer is zero counts and no event.
  if (!cached) return counts;
  event.Params["purged_files"] = counts.Files;
  event.Params["purged_bytes"] = counts.Bytes;
  recorder_->Record(ctx, event);
  return counts;
}

PurgeCounts PurgeVariantUseCase::Purge(const Context& ctx, std::string_view variantName) {
  // Called for its error alone: without it an unknown name would be answered like a preset with an
  // empty cache.
  variants_->Get(ctx, variantName);
  audit::Event event = variantEvent("media.variant_purge", variantName);
  PurgeCounts counts;
  recordingFailure(ctx, *recorder_, event, [&] { counts = cache_.purgeVariant(ctx, variantName); });
  // A purge that found no files succeeds without leaving an event.
  if (counts.Files > 0) {
    event.Params["purged_files"] = counts.Files;
    event.Params["purged_bytes"] = counts.Bytes;
    recorder_->Record(ctx, event);
  }
  return counts;
}

// Turns the scope into a row filter and the matching event, and purges nothing itself. The name
// matters just for "variant" and the image id just for "image"; "all" leaves the filter empty.
CachePurgePlan PurgeVariantCacheUseCase::plan(const Context& ctx, std::string_view scope, std::string_view variantName,
                                              uint32_t imageID) {
  if (scope == "all") return {{}, audit::NewEvent("media.variant_purge_all", audit::CategoryMedia)};
  if (scope == "image") {
    image::Image img = images_->Get(ctx, imageID);
    image::VariantFileFilter filter;
    filter.SourceName = image::StoredName(img.Path);
    return {filter, imageEvent("media.variant_purge_image", img)};
  }
  if (scope == "unused") {
    image::UnusedFilter unused;
    for (const auto& v : variants_->List(ctx)) {
      // Disabled presets are left out of the names that the unused filter gets.
      if (v.Enabled) unused.VariantNames.push_back(v.Name);
    }
    unused.Cutoff = image::UnusedCutoff(now_());
    image::VariantFileFilter filter;
    filter.Unused = std::move(unused);
    return {filter, audit::NewEvent("media.variant_purge_unused", audit::CategoryMedia)};
  }
  if (scope == "variant") {
    image::Variant v = exactVariant(ctx, *variants_, variantName);
    image::VariantFileFilter filter;
    filter.VariantName = v.Name;
    return {filter, variantEvent("media.variant_purge", v.Name)};
  }
  throw image::ErrInvalidCachePurgeScope;
}

CachePurgeResult PurgeVariantCacheUseCase::Purge(const Context& ctx, std::string_view scope,
                                                 std::string_view variantName, uint32_t imageID) {
  // Runs outside the recording, so an unknown scope, image or preset is refused before anything is
  // deleted and without an audit entry.
  CachePurgePlan p = plan(ctx, scope, variantName, imageID);
  CachePurgeResult result{std::string(scope)};
  uint32_t cursor = 0;
  recordingFailure(ctx, *recorder_, p.Event, [&] {
    for (;;) {
      std::vector<image::VariantFile> page = cache_->ListPage(ctx, p.Filter, cursor, kPageSize);
      for (const auto& f : page) {
        // Moved on before the purge is tried, so a row that fails is passed over and cannot hold
        // the loop. Paging by id also survives the deletions, which would shift an offset. With
        // pages of 2 and ids 4, 7 and 9, the first page ends at 7 and the second holds just 9.
        cursor = f.ID;
        try {
          files_.purgeRow(ctx, f);
          result.PurgedFiles += 1;
          result.PurgedBytes += f.Size;
        } catch (const errors::Error&) {
          // The row stays; a later purge tries it again.
          result.FailedFiles += 1;
        }
      }
      // A short page is the last one. When the rows fill the pages exactly, one more read returns
      // an empty page and ends the loop.
      if (static_cast<int>(page.size()) < kPageSize) break;
    }
  });
  if (result.PurgedFiles == 0 && result.FailedFiles == 0) return result;
  audit::Event& e = p.Event;
  e.Params["purged_files"] = result.PurgedFiles;
  e.Params["purged_bytes"] = result.PurgedBytes;
  // This number is a literal of its own and does not follow a change to UnusedCutoff.
  if (scope == "unused") e.Params["older_than_days"] = 30;
  if (result.FailedFiles > 0) e.Params["failed_files"] = result.FailedFiles;
  // Just a purge that removed nothing is marked as failed. With 3 purged and 2 failed, the event
  // keeps its outcome and reports failed_files 2. The caller gets no exception for such files and
  // has to look at FailedFiles.
  if (result.PurgedFiles == 0) {
    e.Outcome = audit::OutcomeFailed;
    e.FailureReason = std::string(kFallbackFailureReason);
  }
  recorder_->Record(ctx, e);
  return result;
}

// ---- statistics ----

VariantCacheStats GetVariantCacheStatsUseCase::Get(const Context& ctx) {
  // Flushed first so that the reads below include what the tracker was still holding.
  try {
    tracker_->Flush(ctx);
  } catch (const errors::Error&) {
    // The figures are read as stored; what could not be written is counted
    // at the next flush.
  }
  std::vector<image::Variant> variants = variants_->List(ctx);
  std::map<std::string, image::VariantFileTotals> totals = files_->Totals(ctx);
  // The cutoff for unused files and the window of rejected requests are both measured from this
  // one instant.
  platform::timeutil::Time now = now_();
  image::UnusedFilter unused{{}, image::UnusedCutoff(now)};
  for (const auto& v : variants) {
    if (v.Enabled) unused.VariantNames.push_back(v.Name);
  }
  image::VariantFileTotals unusedTotals;
  // With no preset enabled the query is skipped and the unused figures keep their defaults.
  if (!unused.VariantNames.empty()) unusedTotals = cache_->UnusedTotals(ctx, unused);
  VariantCacheStats stats;
  stats.RejectedRequests = usage_->RejectedSince(ctx, image::RejectionWindowStart(now));
  stats.TopImages = topImages(ctx);
  for (const auto& v : variants) {
    auto it = totals.find(v.Name);
    VariantCacheEntry entry{v.Name, v.Enabled};
    if (it != totals.end()) entry.Files = it->second.Files, entry.Bytes = it->second.Bytes;
    stats.ByVariant.push_back(std::move(entry));
  }
  // Largest first; the name settles ties, so equal sizes do not change places between calls.
  std::sort(stats.ByVariant.begin(), stats.ByVariant.end(), [](const auto& a, const auto& b) {
    if (a.Bytes != b.Bytes) return a.Bytes > b.Bytes;
    return a.Name < b.Name;
  });
  stats.VariantsDefined = static_cast<int>(variants.size());
  // Summed from the list itself, so the totals agree with the rows shown. Files of a name that no
  // preset has are not in them.
  for (const auto& e : stats.ByVariant) {
    stats.GeneratedFiles += e.Files;
    stats.DiskUsed += e.Bytes;
    if (e.Enabled) stats.VariantsEnabled += 1;
  }
  stats.VariantsDisabled = stats.VariantsDefined - stats.VariantsEnabled;
  stats.Unused.Files = unusedTotals.Files;
  stats.Unused.Bytes = unusedTotals.Bytes;
  return stats;
}

// Ranks sources by cached bytes and drops those whose image is gone. Since that can leave fewer
// than ten, it reads a longer list until the first ten are certain.
std::vector<VariantCacheImage> GetVariantCacheStatsUseCase::topImages(const Context& ctx) {
  constexpr size_t kTop = 10;
  std::vector<VariantCacheImage> ranked;
  // The limit grows 11, 22, 44 and so on. A round starts again from the largest source, which is
  // why ranked is cleared below.
  for (int limit = 11;; limit *= 2) {
    std::vector<image::SourceTotals> sources = cache_->TopSources(ctx, limit);
    std::vector<std::string> names;
    names.reserve(sources.size());
    for (const auto& s : sources) names.push_back(s.SourceName);
    std::map<std::string, image::Image> byName;
    for (auto& img : images_->ListByStoredNames(ctx, names)) byName.emplace(image::StoredName(img.Path), img);
    ranked.clear();
    for (const auto& s : sources) {
      auto it = byName.find(s.SourceName);
      // The image was deleted; its files still count in the totals.
      if (it == byName.end()) continue;
      ranked.push_back({it->second.ID, it->second.Filename, image::PublicPath(s.SourceName), s.Files, s.Bytes});
    }
    // Equal sizes are ordered by image id, which the source list does not know.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
      if (a.Bytes != b.Bytes) return a.Bytes > b.Bytes;
      return a.ID < b.ID;
    });
    bool allSeen = static_cast<int>(sources.size()) < limit;
    // No unread source can enter the first ten once the last one read has
    // fewer bytes than the tenth ranked image.
    bool settled = ranked.size() >= kTop && !sources.empty() && sources.back().Bytes < ranked[kTop - 1].Bytes;
    // Relies on TopSources giving the largest first. If the tenth image has 500 bytes and the last
    // source read also has 500, an unread one of 500 with a lower id could still displace it, so
    // another round runs. At 499 the loop ends.
    if (allSeen || settled) break;
  }
  if (ranked.size() > kTop) ranked.resize(kTop);
  return ranked;
}

}  // namespace kestrune::infrastructure::useCases
