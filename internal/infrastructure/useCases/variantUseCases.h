/*
 * Each use case gets its repositories, renderer, clock and audit recorder through its constructor
 * and shares them by shared pointer. Those that delete cached files also hold a variantCache by
 * value; a copy is just two shared pointers, so every copy works on the same rows and bytes. A
 * client's definition passes through settings(), which fills defaults and checks it, before it
 * becomes part of a stored preset. Results come back as plain structs and failures are thrown,
 * except that a purge by scope counts undeletable files in its result.
 */
#pragma once
// Image variant presets (named recipes: size, fit, format, quality) and
// their cache: listing, creating, replacing, enabling and deleting presets;
// removing cached files one by one, per preset, per image or by scope; and
// the cache statistics. A preset's cached files go whenever its rendering
// settings change or the preset goes; a purged file is simply rendered again
// on its next request.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/audit/audit.h"
#include "internal/domain/image/image.h"
#include "internal/domain/image/variant.h"
#include "platform/context/context.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::useCases {

namespace image = domain::image;
namespace audit = domain::audit;
using Context = platform::context::Context;
using Clock = std::function<platform::timeutil::Time()>;

// A definition as a client sends it, before defaults.
struct VariantDefinitionCommand {
  // A side left out stays empty after defaults and follows the source's proportions: width 10
  // alone turns a 40 by 20 image into 10 by 5.
  std::optional<int64_t> Width;
  std::optional<int64_t> Height;
  // An empty fit or format counts as left out and takes the default, cover or original. That holds
  // for updates too: a preset stored with contain turns to cover when the fit is not sent again.
  std::string Fit;
  std::string Format;
  // Left out, it becomes 82 with the format original. With png no quality is kept, even when one
  // was sent.
  std::optional<int64_t> Quality;

  // The normalised settings; ErrInvalidVariant, or
  // ErrVariantFormatNotEncodable when the renderer cannot write the format.
  image::VariantSettings settings(const std::vector<image::VariantFormat>& encodable) const;
};

// GeneratedFiles and CacheSize describe the cached files, not the preset row, so whoever builds a
// summary needs the file repository too, unless the preset is new and both are zero.
struct VariantSummary {
  image::Variant Variant;
  int GeneratedFiles = 0;
  int64_t CacheSize = 0;
};

// PurgedFiles is 0 when no rendering setting changed, while Summary may still count files that
// stayed in the cache.
struct UpdatedVariant {
  VariantSummary Summary;
  int PurgedFiles = 0;
};

struct PurgeCounts {
  int Files = 0;
  int64_t Bytes = 0;
};

// Removal of cached files: each file goes before its row, a row stays when
// its file cannot be deleted, and the next file is still tried.
struct variantCache {
  // Holds the rows that name the cached files; storage below holds their bytes, found by the row's
  // CachedName. Both must point at the same cache.
  std::shared_ptr<image::VariantFileRepository> files;
  std::shared_ptr<image::Storage> storage;

  // The counts of what went, and the last failure (thrown after trying every
  // file, with the counts lost).
  PurgeCounts purgeVariant(const Context& ctx, std::string_view variantName) const;
  // Takes the source image's stored name, which is what cached rows carry as their source, so no
  // preset needs naming. Nothing is returned, so counts are not available here.
  void purgeSource(const Context& ctx, std::string_view storedName) const;
  // Carries the counts and the last failure side by side, which a throwing call cannot do. An err
  // that tests false means no file failed.
  struct purged {
    PurgeCounts counts;
    platform::errors::Error err;
  };
  // A row whose file is already missing from the storage counts as removed, so leftover rows can
  // be cleared.
  purged purge(const Context& ctx, const std::vector<image::VariantFile>& list) const;
  // Were the row to go first and the file deletion then fail, no row would name the bytes any more
  // and a later purge could not find them.
  void purgeRow(const Context& ctx, const image::VariantFile& file) const;
};

class ListVariantsUseCase {
 public:
  ListVariantsUseCase(std::shared_ptr<image::VariantRepository> variants,
                      std::shared_ptr<image::VariantFileRepository> files)
      : variants_(std::move(variants)), files_(std::move(files)) {}
  // Ascending name.
  std::vector<VariantSummary> List(const Context& ctx);

 private:
  std::shared_ptr<image::VariantRepository> variants_;
  std::shared_ptr<image::VariantFileRepository> files_;
};

// Needs the renderer because a format is acceptable only if it can be encoded. There is no
// variantCache, as a new preset has no files.
class CreateVariantUseCase {
 public:
  CreateVariantUseCase(std::shared_ptr<image::VariantRepository> variants,
                       std::shared_ptr<image::VariantRenderer> renderer, Clock now,
                       std::shared_ptr<audit::Recorder> recorder)
      : variants_(std::move(variants)),
        renderer_(std::move(renderer)),
        now_(std::move(now)),
        recorder_(std::move(recorder)) {}
  // Flags left out give a preset that is enabled and not generated on upload. A taken name throws
  // ErrVariantExists, and that failure is recorded as an audit event.
  VariantSummary Create(const Context& ctx, std::string_view name, const VariantDefinitionCommand& definition,
                        std::optional<bool> generateOnUpload, std::optional<bool> enabled);

 private:
  std::shared_ptr<image::VariantRepository> variants_;
  std::shared_ptr<image::VariantRenderer> renderer_;
  Clock now_;
  std::shared_ptr<audit::Recorder> recorder_;
};

// Holds files_ for the summary's counts and cache_ for the purge that a change of settings brings.
class UpdateVariantUseCase {
 public:
  UpdateVariantUseCase(std::shared_ptr<image::VariantRepository> variants,
                       std::shared_ptr<image::VariantFileRepository> files, variantCache cache,
                       std::shared_ptr<image::VariantRenderer> renderer, Clock now,
                       std::shared_ptr<audit::Recorder> recorder)
      : variants_(std::move(variants)),
        files_(std::move(files)),
        cache_(std::move(cache)),
        renderer_(std::move(renderer)),
        now_(std::move(now)),
        recorder_(std::move(recorder)) {}
  // The purge comes before the new settings are stored. If a file cannot be deleted the update
  // throws and the old settings stay, though the other files are already gone. An update that
  // changes nothing leaves UpdatedAt alone and records no event.
  UpdatedVariant Update(const Context& ctx, std::string_view name, const VariantDefinitionCommand& definition,
                        std::optional<bool> generateOnUpload, std::optional<bool> enabled);

 private:
  std::shared_ptr<image::VariantRepository> variants_;
  std::shared_ptr<image::VariantFileRepository> files_;
  variantCache cache_;
  std::shared_ptr<image::VariantRenderer> renderer_;
  Clock now_;
  std::shared_ptr<audit::Recorder> recorder_;
};

// Has no variantCache, so switching a preset off does not purge its files. Setting the state it
// already has records nothing.
class SetVariantEnabledUseCase {
 public:
  SetVariantEnabledUseCase(std::shared_ptr<image::VariantRepository> variants,
                           std::shared_ptr<image::VariantFileRepository> files, Clock now,
                           std::shared_ptr<audit::Recorder> recorder)
      : variants_(std::move(variants)),
        files_(std::move(files)),
        now_(std::move(now)),
        recorder_(std::move(recorder)) {}
  VariantSummary SetEnabled(const Context& ctx, std::string_view name, bool enabled);

 private:
  std::shared_ptr<image::VariantRepository> variants_;
  std::shared_ptr<image::VariantFileRepository> files_;
  Clock now_;
  std::shared_ptr<audit::Recorder> recorder_;
};

// The audit event carries the purged files and bytes even when both are 0. Deleting an unknown
// name throws ErrVariantNotFound.
class DeleteVariantUseCase {
 public:
  DeleteVariantUseCase(std::shared_ptr<image::VariantRepository> variants, variantCache cache,
                       std::shared_ptr<audit::Recorder> recorder)
      : variants_(std::move(variants)), cache_(std::move(cache)), recorder_(std::move(recorder)) {}
  void Delete(const Context& ctx, std::string_view name);

 private:
  std::shared_ptr<image::VariantRepository> variants_;
  variantCache cache_;
  std::shared_ptr<audit::Recorder> recorder_;
};

// Cached rows know their source by stored name, not by id, so the image repository is needed to
// get from imageID to the rows.
class PurgeImageVariantUseCase {
 public:
  PurgeImageVariantUseCase(std::shared_ptr<image::Repository> images,
                           std::shared_ptr<image::VariantRepository> variants,
                           std::shared_ptr<image::VariantFileRepository> files, variantCache cache,
                           std::shared_ptr<audit::Recorder> recorder)
      : images_(std::move(images)),
        variants_(std::move(variants)),
        files_(std::move(files)),
        cache_(std::move(cache)),
        recorder_(std::move(recorder)) {}
  PurgeCounts Purge(const Context& ctx, uint32_t imageID, std::string_view variantName);

 private:
  std::shared_ptr<image::Repository> images_;
  std::shared_ptr<image::VariantRepository> variants_;
  std::shared_ptr<image::VariantFileRepository> files_;
  variantCache cache_;
  std::shared_ptr<audit::Recorder> recorder_;
};

class PurgeVariantUseCase {
 public:
  PurgeVariantUseCase(std::shared_ptr<image::VariantRepository> variants, variantCache cache,
                      std::shared_ptr<audit::Recorder> recorder)
      : variants_(std::move(variants)), cache_(std::move(cache)), recorder_(std::move(recorder)) {}
  PurgeCounts Purge(const Context& ctx, std::string_view variantName);

 private:
  std::shared_ptr<image::VariantRepository> variants_;
  variantCache cache_;
  std::shared_ptr<audit::Recorder> recorder_;
};

// Failures are reported here instead of thrown: when the only file cannot be deleted, the call
// returns PurgedFiles 0 and FailedFiles 1, and the audit event is recorded as failed.
struct CachePurgeResult {
  std::string Scope;
  int PurgedFiles = 0;
  int64_t PurgedBytes = 0;
  int FailedFiles = 0;
};

// The scope decides both which rows to read and how the purge is recorded, so the two are settled
// together.
struct CachePurgePlan {
  image::VariantFileFilter Filter;
  audit::Event Event;
};

class PurgeVariantCacheUseCase {
 public:
  // Rows read per page of a purge by scope.
  static constexpr int kPageSize = 500;

  // The names are swapped against the other classes: here cache is the repository that rows are
  // read from, and files is the variantCache that deletes them.
  PurgeVariantCacheUseCase(std::shared_ptr<image::VariantRepository> variants,
                           std::shared_ptr<image::Repository> images,
                           std::shared_ptr<image::VariantCacheRepository> cache, variantCache files,
                           std::shared_ptr<audit::Recorder> recorder, Clock now)
      : variants_(std::move(variants)),
        images_(std::move(images)),
        cache_(std::move(cache)),
        files_(std::move(files)),
        recorder_(std::move(recorder)),
        now_(std::move(now)) {}
  // ErrInvalidCachePurgeScope for a scope other than all, image, unused and
  // variant (compared exactly).
  CachePurgeResult Purge(const Context& ctx, std::string_view scope, std::string_view variantName, uint32_t imageID);

 private:
  // Scopes all and unused work with an empty name and id 0. An unknown preset name under the scope
  // variant throws ErrVariantNotFound; names are compared with their case.
  CachePurgePlan plan(const Context& ctx, std::string_view scope, std::string_view variantName, uint32_t imageID);

  std::shared_ptr<image::VariantRepository> variants_;
  std::shared_ptr<image::Repository> images_;
  std::shared_ptr<image::VariantCacheRepository> cache_;
  variantCache files_;
  std::shared_ptr<audit::Recorder> recorder_;
  Clock now_;
};

struct VariantCacheEntry {
  std::string Name;
  bool Enabled = false;
  int Files = 0;
  int64_t Bytes = 0;
};

struct VariantCacheImage {
  uint32_t ID = 0;
  std::string Filename;
  std::string URL;
  int Files = 0;
  int64_t Bytes = 0;
};

// The totals cover every cached row, also those whose source image is gone, so DiskUsed can exceed
// the sum over TopImages.
struct VariantCacheStats {
  int GeneratedFiles = 0;
  int64_t DiskUsed = 0;
  int VariantsDefined = 0;
  int VariantsEnabled = 0;
  int VariantsDisabled = 0;
  int RejectedRequests = 0;
  int RejectedWindowDays = 7;
  // Days is the same 30 that a purge of scope unused records as older_than_days.
  struct {
    int Files = 0;
    int64_t Bytes = 0;
    int Days = 30;
  } Unused;
  // The preset using more space comes first: one with 60 bytes stands before one with 10, whatever
  // their names.
  std::vector<VariantCacheEntry> ByVariant;
  // Files whose image row no longer exists are left out, as there is no id or URL to show. Equal
  // byte counts are ordered by id.
  std::vector<VariantCacheImage> TopImages;
};

// Takes the usage tracker as well as the usage repository, so a rejection just noted in the
// tracker shows in the next Get without a separate step.
class GetVariantCacheStatsUseCase {
 public:
  GetVariantCacheStatsUseCase(std::shared_ptr<image::VariantRepository> variants,
                              std::shared_ptr<image::VariantFileRepository> files,
                              std::shared_ptr<image::VariantCacheRepository> cache,
                              std::shared_ptr<image::Repository> images,
                              std::shared_ptr<image::VariantUsageRepository> usage,
                              std::shared_ptr<image::VariantUsageTracker> tracker, Clock now)
      : variants_(std::move(variants)),
        files_(std::move(files)),
        cache_(std::move(cache)),
        images_(std::move(images)),
        usage_(std::move(usage)),
        tracker_(std::move(tracker)),
        now_(std::move(now)) {}
  VariantCacheStats Get(const Context& ctx);

 private:
  std::vector<VariantCacheImage> topImages(const Context& ctx);

  std::shared_ptr<image::VariantRepository> variants_;
  std::shared_ptr<image::VariantFileRepository> files_;
  std::shared_ptr<image::VariantCacheRepository> cache_;
  std::shared_ptr<image::Repository> images_;
  std::shared_ptr<image::VariantUsageRepository> usage_;
  std::shared_ptr<image::VariantUsageTracker> tracker_;
  Clock now_;
};

}  // namespace kestrune::infrastructure::useCases
