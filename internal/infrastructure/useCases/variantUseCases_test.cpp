/*
 * Runs the preset and cache use cases over the repositories, storage, clock and event recorder of
 * the Media fixture. A test creates presets, plants cached files straight into storage and rows,
 * runs a use case, then checks the returned counts, what is left and which events were recorded.
 * Deletions go through a storage wrapper that can be told to refuse single names, which is how
 * partial failures are produced. The last test covers listing and generating variants per image,
 * on demand and on upload.
 */
#include "internal/infrastructure/useCases/variantUseCases.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/infrastructure/usage/tracker.h"
#include "internal/infrastructure/useCases/imageVariantUseCases.h"
#include "internal/infrastructure/useCases/testsupport/media.h"
#include "platform/image/image.h"
#include "platform/image/testsupport/images.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace pimage = platform::image;
namespace errors = platform::errors;
using testsupport::Media;

// Hands back the thrown error so that a test can inspect it, or an empty one, which tests false,
// when f returns normally. Exceptions of other types pass through and fail the test.
errors::Error caught(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e;
  }
  return {};
}

// A storage that refuses to delete the names it is told to, over the real
// local one.
class StubbornStorage final : public image::Storage {
 public:
  explicit StubbornStorage(std::shared_ptr<image::Storage> real) : real_(std::move(real)) {}
  void Delete(const Context& ctx, std::string_view name) override {
    // Throws before the real storage is reached, so a refused file keeps its bytes and can be
    // looked up afterwards.
    if (refuse.count(std::string(name))) throw errors::New("permission denied");
    real_->Delete(ctx, name);
  }
  image::Blob Open(const Context& ctx, std::string_view name) override { return real_->Open(ctx, name); }
  std::string Put(const Context& ctx, std::string_view type, std::istream& in) override {
    return real_->Put(ctx, type, in);
  }
  void Replace(const Context& ctx, std::string_view name, std::istream& in) override { real_->Replace(ctx, name, in); }
  // Stored names of cached files, compared exactly. It is public so that a test can add names
  // midway, or clear it to let a later purge succeed.
  std::set<std::string> refuse;

 private:
  std::shared_ptr<image::Storage> real_;
};

// GoogleTest builds a new fixture for each test, so presets, rows and events start out empty. The
// members initialise in the order written: m must come first, and storage and cache before the use
// cases that take them.
class VariantUseCasesTest : public ::testing::Test {
 protected:
  Media m;
  // Wraps the same storage that m.Stored looks into, so the checks see the effect of deletions
  // made through the wrapper.
  std::shared_ptr<StubbornStorage> storage = std::make_shared<StubbornStorage>(m.storage);
  variantCache cache{m.files, storage};
  CreateVariantUseCase create{m.variants, m.renderer, m.now, m.recorder};
  UpdateVariantUseCase update{m.variants, m.files, cache, m.renderer, m.now, m.recorder};
  SetVariantEnabledUseCase setEnabled{m.variants, m.files, m.now, m.recorder};
  DeleteVariantUseCase remove{m.variants, cache, m.recorder};
  // m.files serves here as the cache repository, and in stats below as both the file and the cache
  // repository, so all use cases see the same rows.
  PurgeVariantCacheUseCase purgeCache{m.variants, m.images, m.files, cache, m.recorder, m.now};
  std::shared_ptr<usage::Tracker> tracker = std::make_shared<usage::Tracker>(m.usage);
  GetVariantCacheStatsUseCase stats{m.variants, m.files, m.files, m.images, m.usage, tracker, m.now};

  // A cached file with real bytes in the storage.
  image::VariantFile cached(const std::string& variant, const std::string& source, int64_t size) {
    // The preset must exist already, because the row needs the fingerprint of its current
    // settings.
    image::Variant v = m.variants->Get(m.ctx, variant);
    // The body is just size copies of one letter, not a PNG. That is enough because purges and
    // statistics do not decode it, and it makes the row's size match the stored bytes.
    std::istringstream in(std::string(static_cast<size_t>(size), 'x'));
    // The storage picks the name, and that returned name is what a test passes to refuse or to
    // Stored.
    std::string name = m.storage->Put(m.ctx, "image/png", in);
    return m.files->Save(m.ctx,
                         image::VariantFile{0, variant, source, name, "image/png", size, v.Settings().Fingerprint()});
  }
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const auto& e : m.Events()) out.push_back(e.Action + ":" + e.Outcome);
    return out;
  }
};

TEST_F(VariantUseCasesTest, CreateFillsDefaultsAndRefusesTakenAndInvalidNames) {
  // The braces fill width, height, fit, format and quality in that order; the last two arguments
  // are generateOnUpload and enabled, both left out.
  VariantSummary thumb = create.Create(m.ctx, "thumb", {200, std::nullopt, "", "", std::nullopt}, {}, {});
  EXPECT_EQ(thumb.Variant.Height, std::nullopt);
  EXPECT_EQ(thumb.Variant.Fit, "cover");
  EXPECT_EQ(thumb.Variant.Format, "original");
  EXPECT_EQ(thumb.Variant.Quality, 82);
  EXPECT_FALSE(thumb.Variant.GenerateOnUpload);
  EXPECT_TRUE(thumb.Variant.Enabled);
  EXPECT_EQ(thumb.GeneratedFiles, 0);

  // Quality 50 is sent on purpose: for png it must be dropped, and the audit event must lack the
  // parameter altogether.
  VariantSummary pngPreset = create.Create(m.ctx, "flat", {10, std::nullopt, "", "png", 50}, {}, {});
  EXPECT_EQ(pngPreset.Variant.Quality, std::nullopt);
  EXPECT_FALSE(m.Events().back().Params.count("quality"));

  // Two characters are enough, and hyphens may stand at the end or even alone.
  for (std::string ok : {"ab", "a-b-", "--"}) {
    EXPECT_NO_THROW(create.Create(m.ctx, ok, {10, std::nullopt, "", "", std::nullopt}, {}, {})) << ok;
  }
  // One case for each rule: too short, an upper case letter, an underscore, and 33 characters,
  // which is too long.
  for (std::string bad : {std::string("a"), std::string("Thumb"), std::string("a_b"), std::string(33, 'a')}) {
    EXPECT_TRUE(errors::Is(caught([&] {
                             create.Create(m.ctx, bad, {10, std::nullopt, "", "", std::nullopt}, {}, {});
                           }),
                           image::ErrInvalidVariant))
        << bad;
  }
  EXPECT_TRUE(errors::Is(caught([&] {
                           create.Create(m.ctx, "thumb", {5, std::nullopt, "", "", std::nullopt}, {}, {});
                         }),
                         image::ErrVariantExists));
  // The refused attempt is itself the latest event, with a readable reason instead of the bare
  // error.
  audit::Event failed = m.Events().back();
  EXPECT_EQ(failed.Action, "media.variant_create");
  EXPECT_EQ(failed.Outcome, audit::OutcomeFailed);
  EXPECT_EQ(failed.FailureReason, "A variant with that name already exists.");
}

TEST_F(VariantUseCasesTest, UpdateWritesAndRecordsOnlyWhatChanged) {
  create.Create(m.ctx, "card", {300, 200, "contain", "jpeg", 70}, {}, {});
  // Gives the preset one cached file, so that a purge, or its absence, can be seen in each of the
  // three updates below.
  image::VariantFile file = cached("card", "a.png", 10);
  size_t before = m.Events().size();
  platform::timeutil::Time created = m.variants->Get(m.ctx, "card").UpdatedAt;
  // Without moving the clock, a needless write would carry the same UpdatedAt and the check for an
  // unchanged row could not notice it.
  m.clock->Advance(std::chrono::minutes(1));

  UpdatedVariant same = update.Update(m.ctx, "card", {300, 200, "contain", "jpeg", 70}, {}, {});
  EXPECT_EQ(same.PurgedFiles, 0);
  // The file is still counted, which shows that an identical definition leaves the cache alone.
  EXPECT_EQ(same.Summary.GeneratedFiles, 1);
  EXPECT_EQ(m.variants->Get(m.ctx, "card").UpdatedAt, created);
  EXPECT_EQ(m.Events().size(), before);

  // Generate-on-upload alone: saved, nothing recorded, nothing purged.
  UpdatedVariant flag = update.Update(m.ctx, "card", {300, 200, "contain", "jpeg", 70}, true, {});
  EXPECT_TRUE(flag.Summary.Variant.GenerateOnUpload);
  EXPECT_NE(flag.Summary.Variant.UpdatedAt, created);
  EXPECT_EQ(m.Events().size(), before);
  EXPECT_TRUE(m.Stored(file.CachedName));

  // Leaving out the fit means cover: a change, so the cache goes; then the
  // disable is recorded after the update.
  UpdatedVariant changed = update.Update(m.ctx, "card", {300, 200, "", "jpeg", 70}, {}, false);
  EXPECT_EQ(changed.PurgedFiles, 1);
  EXPECT_FALSE(m.Stored(file.CachedName));
  auto events = m.Events();
  // A single call yields two events, as the change of settings and the change of state are
  // recorded separately.
  ASSERT_EQ(events.size(), before + 2);
  EXPECT_EQ(events[before].Action, "media.variant_update");
  EXPECT_EQ(events[before].Params.at("purged_files"), platform::json::Value(1));
  // Width, height, format and quality were sent again with their old values, so only the fit is
  // listed as changed.
  ASSERT_EQ(events[before].Changes.size(), 1u);
  EXPECT_EQ(events[before].Changes[0].Field, "fit");
  EXPECT_EQ(events[before].Changes[0].Before, "contain");
  EXPECT_EQ(events[before].Changes[0].After, "cover");
  EXPECT_EQ(events[before + 1].Action, "media.variant_disable");

  EXPECT_TRUE(errors::Is(caught([&] {
                           update.Update(m.ctx, "nope", {1, 1, "", "", std::nullopt}, {}, {});
                         }),
                         image::ErrVariantNotFound));
}

TEST_F(VariantUseCasesTest, AFailedPurgeKeepsThePresetAndRemovesTheOtherFiles) {
  create.Create(m.ctx, "card", {300, std::nullopt, "", "jpeg", 70}, {}, {});
  image::VariantFile kept = cached("card", "a.png", 10);
  image::VariantFile gone = cached("card", "b.png", 20);
  // Only the first of the two files is refused, so the second shows whether the purge carries on
  // after a failure.
  storage->refuse.insert(kept.CachedName);
  EXPECT_TRUE(caught([&] { update.Update(m.ctx, "card", {301, std::nullopt, "", "jpeg", 70}, {}, {}); }));
  // The width 301 was not stored: the failed purge stopped the update before the preset was
  // written.
  EXPECT_EQ(m.variants->Get(m.ctx, "card").Width, 300);
  EXPECT_TRUE(m.Stored(kept.CachedName));
  EXPECT_FALSE(m.Stored(gone.CachedName));
  // The row that remains belongs to the refused file, so another purge can still find it.
  EXPECT_EQ(m.files->ListByVariant(m.ctx, "card").size(), 1u);
  EXPECT_EQ(actions().back(), "media.variant_update:failed");
}

TEST_F(VariantUseCasesTest, EnablingTwiceAndDeletingWithoutFiles) {
  create.Create(m.ctx, "card", {300, std::nullopt, "", "", std::nullopt}, {}, {});
  size_t before = m.Events().size();
  // The preset is enabled by default, so this call changes nothing and must not add an event.
  setEnabled.SetEnabled(m.ctx, "card", true);
  EXPECT_EQ(m.Events().size(), before);
  EXPECT_FALSE(setEnabled.SetEnabled(m.ctx, "card", false).Variant.Enabled);
  remove.Delete(m.ctx, "card");
  auto events = m.Events();
  EXPECT_EQ(events[before].Action, "media.variant_disable");
  EXPECT_EQ(events[before + 1].Action, "media.variant_delete");
  // With no cached files the counts are recorded as 0, not left out.
  EXPECT_EQ(events[before + 1].Params.at("purged_files"), platform::json::Value(0));
  EXPECT_EQ(events[before + 1].Params.at("purged_bytes"), platform::json::Value(0));
  EXPECT_TRUE(errors::Is(caught([&] { remove.Delete(m.ctx, "card"); }), image::ErrVariantNotFound));
}

TEST_F(VariantUseCasesTest, PurgeByScope) {
  create.Create(m.ctx, "on", {10, std::nullopt, "", "", std::nullopt}, {}, {});
  create.Create(m.ctx, "off", {10, std::nullopt, "", "", std::nullopt}, {}, false);
  // The store stamps rows with the real time; the purge looks 31 days
  // later, so every file is old unless it was requested since.
  cached("on", "old.png", 5);
  // A disabled preset can have a cached file here because the helper writes the row directly,
  // without rendering anything.
  cached("off", "old.png", 7);
  cached("on", "new.png", 9);
  m.clock->Set(platform::timeutil::Now().Add(std::chrono::hours(24 * 31)));
  // With the rows stamped on day 0, the purge runs on day 31 and looks back 30 days, to day 1.
  // This request falls on day 2, 29 days before the purge, so new.png counts as used while old.png
  // does not.
  m.usage->Record(m.ctx, {{{"on", "new.png", m.now().Add(-std::chrono::hours(24 * 29))}}, {}, {}});

  // Scope and preset name are both case sensitive: All is no scope, and ON does not find the
  // preset on.
  EXPECT_TRUE(errors::Is(caught([&] { purgeCache.Purge(m.ctx, "All", "", 0); }), image::ErrInvalidCachePurgeScope));
  EXPECT_TRUE(errors::Is(caught([&] { purgeCache.Purge(m.ctx, "variant", "ON", 0); }), image::ErrVariantNotFound));

  CachePurgeResult unused = purgeCache.Purge(m.ctx, "unused", "", 0);
  EXPECT_EQ(unused.PurgedFiles, 1);  // the disabled preset's old file is never unused
  EXPECT_EQ(unused.PurgedBytes, 5);
  audit::Event e = m.Events().back();
  EXPECT_EQ(e.Action, "media.variant_purge_unused");
  EXPECT_EQ(e.Params.at("older_than_days"), platform::json::Value(30));

  // Every file failing: recorded as failed, answered without error.
  for (const auto& f : m.files->ListByVariant(m.ctx, "off")) storage->refuse.insert(f.CachedName);
  CachePurgeResult stuck = purgeCache.Purge(m.ctx, "variant", "off", 0);
  EXPECT_EQ(stuck.PurgedFiles, 0);
  EXPECT_EQ(stuck.FailedFiles, 1);
  // The returned result shows the failure only in FailedFiles; the audit event is what marks the
  // purge as failed.
  EXPECT_EQ(m.Events().back().Outcome, audit::OutcomeFailed);
  EXPECT_EQ(m.Events().back().Params.at("failed_files"), platform::json::Value(1));

  storage->refuse.clear();
  size_t before = m.Events().size();
  CachePurgeResult all = purgeCache.Purge(m.ctx, "all", "", 0);
  // Two files are left by now: new.png with 9 bytes, used too recently, and the disabled preset's
  // file with 7 bytes, which is no longer refused.
  EXPECT_EQ(all.PurgedFiles, 2);
  EXPECT_EQ(purgeCache.Purge(m.ctx, "all", "", 0).PurgedFiles, 0);
  EXPECT_EQ(m.Events().size(), before + 1);  // the empty purge records nothing
}

TEST_F(VariantUseCasesTest, PurgeByScopeReadsPastAFullPage) {
  create.Create(m.ctx, "on", {10, std::nullopt, "", "", std::nullopt}, {}, {});
  // Read once before the loop, since all the rows belong to the same preset and share its
  // settings.
  std::string fp = m.variants->Get(m.ctx, "on").Settings().Fingerprint();
  // Rows whose files are already gone count as removed.
  for (int i = 0; i < PurgeVariantCacheUseCase::kPageSize + 1; ++i) {
    // The cached name was never put into the storage, so deleting it meets a missing file, which
    // must not count as a failure.
    m.files->Save(m.ctx, image::VariantFile{0, "on", std::to_string(i) + ".png", "missing-" + std::to_string(i),
                                            "image/png", 1, fp});
  }
  // With 500 rows per page this expects 501, so a purge that stopped after one page, or skipped
  // rows as earlier ones vanished, would fall short.
  EXPECT_EQ(purgeCache.Purge(m.ctx, "all", "", 0).PurgedFiles, PurgeVariantCacheUseCase::kPageSize + 1);
  EXPECT_TRUE(m.files->ListByVariant(m.ctx, "on").empty());
}

TEST_F(VariantUseCasesTest, StatisticsOrderAndOrphans) {
  // Without any preset or file the call still answers, with zero totals and the two fixed windows
  // filled in.
  VariantCacheStats empty = stats.Get(m.ctx);
  EXPECT_EQ(empty.GeneratedFiles, 0);
  EXPECT_TRUE(empty.ByVariant.empty());
  EXPECT_EQ(empty.RejectedWindowDays, 7);
  EXPECT_EQ(empty.Unused.Days, 30);

  create.Create(m.ctx, "bb", {10, std::nullopt, "", "", std::nullopt}, {}, {});
  create.Create(m.ctx, "aa", {10, std::nullopt, "", "", std::nullopt}, {}, false);
  std::string png = pimage::EncodePNG(pimage::testing::Solid(2, 2, 1, 2, 3));
  image::Image one = m.Add("image/png", png);
  // The same bytes are added a second time to get two images that differ in id but tie on cached
  // size.
  image::Image two = m.Add("image/png", png);
  cached("aa", image::StoredName(one.Path), 10);
  cached("bb", image::StoredName(two.Path), 10);
  cached("bb", "deleted-image.png", 50);  // its image row is gone
  tracker->RecordRejection();

  VariantCacheStats s = stats.Get(m.ctx);
  EXPECT_EQ(s.GeneratedFiles, 3);
  // The sum is 10 + 10 + 50, so the file without an image row still counts towards the disk space.
  EXPECT_EQ(s.DiskUsed, 70);
  EXPECT_EQ(s.VariantsEnabled, 1);
  EXPECT_EQ(s.VariantsDisabled, 1);
  // The rejection was noted in the tracker only, and the test does not flush it before asking for
  // the statistics.
  EXPECT_EQ(s.RejectedRequests, 1);
  ASSERT_EQ(s.ByVariant.size(), 2u);
  // The preset bb holds 60 bytes against 10 for aa, so size and not name decides the order.
  EXPECT_EQ(s.ByVariant[0].Name, "bb");
  // Three files but two images: the one cached for deleted-image.png has no image to list.
  ASSERT_EQ(s.TopImages.size(), 2u);
  EXPECT_EQ(s.TopImages[0].ID, one.ID);  // equal bytes: by id
  EXPECT_EQ(s.TopImages[0].URL, one.Path);
}

TEST_F(VariantUseCasesTest, PerImageViewsAndGeneration) {
  auto serve =
      std::make_shared<ServeVariantUseCase>(m.variants, m.files, m.images, m.storage, m.renderer, ServeVariantLimits{});
  ListImageVariantsUseCase list{m.images, m.variants, m.files, m.renderer};
  GenerateImageVariantUseCase one{m.images, m.variants, m.files, m.renderer, serve};
  GenerateAllImageVariantsUseCase all{m.images, m.variants, m.files, m.renderer, serve, m.recorder};

  image::Image svg = m.Add("image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  // For an SVG the list does not throw but names the unsupported format, while generating for it
  // is an error.
  EXPECT_EQ(list.List(m.ctx, svg.ID).Unsupported, "svg");
  EXPECT_TRUE(errors::Is(caught([&] { all.Generate(m.ctx, svg.ID); }), image::ErrNoVariantsForFormat));

  image::Image webp = m.Add("image/webp", pimage::EncodeWebP(pimage::testing::Solid(40, 20, 9, 9, 9), 80), 40, 20);
  EXPECT_TRUE(list.List(m.ctx, webp.ID).Items.empty());
  create.Create(m.ctx, "small", {10, std::nullopt, "", "", std::nullopt}, {}, {});
  create.Create(m.ctx, "hidden", {10, std::nullopt, "", "", std::nullopt}, {}, false);
  ImageVariantList before = list.List(m.ctx, webp.ID);
  ASSERT_EQ(before.Items.size(), 1u);
  // The preset's format is original, so the output keeps the source's webp.
  EXPECT_EQ(before.Items[0].OutputFormat, "webp");
  EXPECT_EQ(before.Items[0].OutputWidth, 10);
  // The height follows from the proportions: 20 * 10 / 40 = 5.
  EXPECT_EQ(before.Items[0].OutputHeight, 5);
  EXPECT_FALSE(before.Items[0].Generated);
  EXPECT_EQ(before.Items[0].URL, webp.Path + "?v=small");
  // A disabled preset is answered as if it did not exist, in line with its absence from the list
  // above.
  EXPECT_TRUE(errors::Is(caught([&] { one.Generate(m.ctx, webp.ID, "hidden"); }), image::ErrVariantNotFound));

  GenerateAllResult first = all.Generate(m.ctx, webp.ID);
  EXPECT_EQ(first.Generated, 1);
  EXPECT_TRUE(first.Items[0].Generated);
  EXPECT_GT(first.Items[0].Size, 0);
  size_t events = m.Events().size();
  GenerateAllResult again = all.Generate(m.ctx, webp.ID);
  // Checking the sum covers both counts at once. The variant exists already, so a second run has
  // nothing to do and records no event.
  EXPECT_EQ(again.Generated + again.Failed, 0);
  EXPECT_EQ(m.Events().size(), events);

  // A source over the byte limit fails every missing preset.
  auto tight = std::make_shared<ServeVariantUseCase>(m.variants, m.files, m.images, m.storage, m.renderer,
                                                     ServeVariantLimits{.MaxSourceBytes = 10});
  GenerateAllImageVariantsUseCase tooLarge{m.images, m.variants, m.files, m.renderer, tight, m.recorder};
  // The variant for small is already cached, so tiny is the only one missing and the only one to
  // meet the limit of 10 bytes.
  create.Create(m.ctx, "tiny", {2, std::nullopt, "", "", std::nullopt}, {}, {});
  GenerateAllResult refused = tooLarge.Generate(m.ctx, webp.ID);
  ASSERT_EQ(refused.Failures.size(), 1u);
  EXPECT_EQ(refused.Failures[0].Cause, "too_large");
  audit::Event e = m.Events().back();
  EXPECT_EQ(e.Outcome, audit::OutcomeFailed);
  EXPECT_EQ(e.FailureReason, "The source image is too large to generate this variant.");

  std::vector<std::string> logged;
  // Only presets with generateOnUpload set take part in the upload step. The earlier small and
  // tiny lack it and so do not appear in the log.
  create.Create(m.ctx, "aaa", {2, std::nullopt, "", "", std::nullopt}, true, {});
  create.Create(m.ctx, "zzz", {2, std::nullopt, "", "", std::nullopt}, true, {});
  GenerateVariantsOnUploadUseCase onUpload{m.variants, tight, [&](std::string_view l) { logged.emplace_back(l); }};
  // Failures here go to the log callback and are not thrown, so an upload is not broken by a
  // preset that cannot be rendered.
  onUpload.Generate(m.ctx, webp);
  // Two lines show that the failure of aaa did not keep zzz from being tried.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "generating variant on upload failed: variant=aaa image=" + std::to_string(webp.ID) +
                           ": source image is too large to generate this variant");
}

}  // namespace
}  // namespace kestrune::infrastructure::useCases
