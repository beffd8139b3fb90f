/*
 * Drives ServeVariantUseCase through Serve and Generate on the repositories and storage of the
 * Media fixture. The renderer is wrapped so that a test can hold a render at a gate, and its count
 * tells a cached answer from a new render. The file repository can be wrapped too, to change rows
 * between two lookups. The concurrent tests close the gate, wait until a render has entered it,
 * act, and then open it.
 */
#include "internal/infrastructure/useCases/ServeVariant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/infrastructure/usage/tracker.h"
#include "internal/infrastructure/useCases/testsupport/media.h"
#include "platform/image/image.h"
#include "platform/image/testsupport/images.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace pimage = platform::image;
namespace errors = platform::errors;
using testsupport::Media;

std::string png(int64_t w, int64_t h) { return pimage::EncodePNG(pimage::testing::Solid(w, h, 30, 60, 90)); }

// The real renderer, counting its renders and able to hold them at a gate.
class GatedRenderer final : public image::VariantRenderer {
 public:
  explicit GatedRenderer(std::shared_ptr<image::VariantRenderer> real) : real_(std::move(real)) {}
  // Neither counted nor held, so a source refused for its declared pixels leaves renders
  // unchanged.
  std::pair<int64_t, int64_t> DeclaredSize(std::istream& in) override { return real_->DeclaredSize(in); }
  std::vector<image::VariantFormat> EncodableFormats() override { return real_->EncodableFormats(); }
  image::RenderedVariant Render(std::istream& in, const image::VariantSettings& s) override {
    // Counted and signalled before the wait: once entered is set, the test knows that a render is
    // counted and holds its slot.
    renders++;
    entered.set_value_once();
    gate.wait();
    return real_->Render(in, s);
  }
  // Setting a promise twice throws, and Render can run many times, also in parallel. The exchange
  // lets just the first call through.
  struct once {
    std::promise<void> p;
    std::atomic<bool> done{false};
    void set_value_once() {
      if (!done.exchange(true)) p.set_value();
    }
  } entered;
  // Open by default: the deferred task runs at the first wait, and later waits return at once.
  // Tests that hold renders replace it before they start any request.
  std::shared_future<void> gate = std::async(std::launch::deferred, [] {}).share();
  std::atomic<int> renders{0};

 private:
  std::shared_ptr<image::VariantRenderer> real_;
};

// The real file rows, with a hook run before a chosen Find: the moment
// another task or process deletes or purges the row.
class HookedFiles final : public image::VariantFileRepository {
 public:
  explicit HookedFiles(std::shared_ptr<image::VariantFileRepository> real) : real_(std::move(real)) {}
  void Delete(const image::Context& ctx, uint32_t id) override { real_->Delete(ctx, id); }
  std::optional<image::VariantFile> Find(const image::Context& ctx, std::string_view variantName,
                                         std::string_view sourceName) override {
    // The count goes up first, so hookAt = 2 runs the hook just before the second lookup. With the
    // default of 0 it does not run, as the first call already counts 1.
    if (++finds == hookAt && beforeFind) beforeFind();
    return real_->Find(ctx, variantName, sourceName);
  }
  std::vector<image::VariantFile> ListBySource(const image::Context& ctx, std::string_view sourceName) override {
    return real_->ListBySource(ctx, sourceName);
  }
  std::vector<image::VariantFile> ListByVariant(const image::Context& ctx, std::string_view variantName) override {
    return real_->ListByVariant(ctx, variantName);
  }
  image::VariantFile Save(const image::Context& ctx, const image::VariantFile& f) override {
    return real_->Save(ctx, f);
  }
  std::map<std::string, image::VariantFileTotals> Totals(const image::Context& ctx) override {
    return real_->Totals(ctx);
  }
  std::map<std::string, image::VariantFileTotals> TotalsBySource(const image::Context& ctx) override {
    return real_->TotalsBySource(ctx);
  }
  int finds = 0;
  int hookAt = 0;
  std::function<void()> beforeFind;

 private:
  std::shared_ptr<image::VariantFileRepository> real_;
};

// Members are built in the order of declaration, so m has to stand before the renderer and the
// tracker, which take parts of it.
class ServeVariantTest : public ::testing::Test {
 protected:
  Media m;
  std::shared_ptr<GatedRenderer> renderer = std::make_shared<GatedRenderer>(m.renderer);
  std::shared_ptr<usage::Tracker> tracker = std::make_shared<usage::Tracker>(m.usage);

  // Each call gives a use case with its own slots and flights over the same rows, storage and
  // renderer, so a file cached through one is found by the next.
  std::shared_ptr<ServeVariantUseCase> serve(ServeVariantLimits limits = {}) {
    auto uc = std::make_shared<ServeVariantUseCase>(m.variants, m.files, m.images, m.storage, renderer, limits);
    uc->WithUsageTracker(tracker);
    return uc;
  }
  ServeVariantRequest request(const image::Image& img, std::optional<std::string> v,
                              std::vector<std::string> params = {}, std::string ifNoneMatch = "") {
    // Parameters holds every query key, so a request with a variant lists "v" as well. This is
    // tested before v is moved from.
    if (v) params.push_back("v");
    return ServeVariantRequest{m.ctx, image::StoredName(img.Path), std::move(v), std::move(params),
                               std::move(ifNoneMatch)};
  }
  int rejections() {
    // The count is read from m.usage and not from the tracker, hence the flush. Starting at time 0
    // takes in all rejections of the test.
    tracker->Flush(m.ctx);
    return m.usage->RejectedSince(m.ctx, platform::timeutil::Time::FromUnix(0));
  }
};

// Returns an empty error when f does not throw. Exceptions of other types pass through and fail
// the test.
errors::Error caught(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e;
  }
  return {};
}

TEST_F(ServeVariantTest, RefusedRequestsNameTheFirstRefusedKeyOrVariantAndCountOnce) {
  image::Image img = m.Add("image/png", png(20, 10));
  m.Preset("thumb", 10);
  m.Preset("off", 10, "png", /*enabled=*/false);
  auto uc = serve();
  // The second row has quality before height and still expects height, because the order of the
  // refused list decides. "Thumb" differs from the preset in case alone, and the empty name is
  // refused rather than answered with the original.
  struct Row {
    std::optional<std::string> v;
    std::vector<std::string> params;
    errors::Error cause;
    std::string detail;
  } rows[] = {
      {std::nullopt, {"width"}, image::ErrUnsupportedParameter, "width"},
      {"thumb", {"quality", "height"}, image::ErrUnsupportedParameter, "height"},
      {"", {}, image::ErrUnknownVariant, ""},
      {"Thumb", {}, image::ErrUnknownVariant, "Thumb"},
      {"off", {}, image::ErrUnknownVariant, "off"},
      {"nope", {}, image::ErrUnknownVariant, "nope"},
  };
  for (const auto& row : rows) {
    errors::Error err = caught([&] { uc->Serve(request(img, row.v, row.params)); });
    EXPECT_TRUE(errors::Is(err, row.cause)) << err.what();
    EXPECT_EQ(image::VariantRequestDetail(err), row.detail);
  }
  // Six rows, one rejection each; counting a refusal twice or missing one would change the sum.
  EXPECT_EQ(rejections(), 6);
}

TEST_F(ServeVariantTest, RendersOnceThenServesFromTheCache) {
  image::Image img = m.Add("image/png", png(40, 20));
  m.Preset("thumb", 10, "webp");
  auto uc = serve();
  ServedVariant first = uc->Serve(request(img, "thumb"));
  EXPECT_FALSE(first.Original);
  EXPECT_EQ(first.ContentType, "image/webp");
  EXPECT_EQ(first.ETag.size(), 34u);
  std::string body{std::istreambuf_iterator<char>(*first.Content), {}};
  // The source is 40 pixels wide, so a width of 10 shows that the body is the rendered variant.
  EXPECT_EQ(pimage::Decode(body).Image.Width, 10);
  ServedVariant second = uc->Serve(request(img, "thumb"));
  EXPECT_EQ(second.ETag, first.ETag);
  EXPECT_EQ(renderer->renders, 1);
  EXPECT_EQ(m.files->ListBySource(m.ctx, image::StoredName(img.Path)).size(), 1u);
}

TEST_F(ServeVariantTest, OriginalsThatAreNotRenderedAndImagesOutsideTheLibrary) {
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  // Both GIFs are 2 by 2 with the same palette; this one has two frames and the next has one, so
  // the frame count alone makes the difference.
  std::string animated =
      pimage::testing::GIF(2, 2, {0, 0, 0, 255, 255, 255}, {{0, 0, 2, 2, {0, 1, 1, 0}}, {0, 0, 2, 2, {1, 0, 0, 1}}});
  std::string still = pimage::testing::GIF(2, 2, {0, 0, 0, 255, 255, 255}, {{0, 0, 2, 2, {0, 1, 1, 0}}});
  image::Image svgImage = m.Add("image/svg+xml", svg);
  image::Image animatedImage = m.AddNamed("moving.gif", "image/gif", animated);
  image::Image stillImage = m.AddNamed("still.gif", "image/gif", still);
  image::Variant thumb = m.Preset("thumb", 1, "original");
  auto uc = serve();
  for (const auto& img : {svgImage, animatedImage}) {
    ServedVariant s = uc->Serve(request(img, "thumb"));
    EXPECT_TRUE(s.Original);
    EXPECT_TRUE(s.ETag.empty());
    EXPECT_TRUE(errors::Is(caught([&] { uc->Generate(m.ctx, image::StoredName(img.Path), thumb); }),
                           image::ErrNoVariantsForFormat));
  }
  // A GIF with one frame is rendered, and with the format "original" it comes out as PNG.
  EXPECT_EQ(uc->Serve(request(stillImage, "thumb")).ContentType, "image/png");

  // Stored, but not in the library.
  std::istringstream in(png(4, 4));
  std::string loose = m.storage->Put(m.ctx, "image/png", in);
  ServeVariantRequest r{m.ctx, loose, "thumb", {"v"}, ""};
  EXPECT_TRUE(errors::Is(caught([&] { uc->Serve(r); }), image::ErrImageNotFound));
  // Without a variant Serve returns before it asks the library, so the name that was just refused
  // now gives the original.
  r.Variant.reset();
  EXPECT_TRUE(uc->Serve(r).Original);
}

TEST_F(ServeVariantTest, AMatchingETagAnswersNotModifiedWithoutACachedFile) {
  image::Image img = m.Add("image/png", png(8, 8));
  image::Variant thumb = m.Preset("thumb", 4);
  std::string etag = image::VariantETag(thumb.Settings(), image::StoredName(img.Path));
  auto uc = serve();
  // A wildcard, a weak form of the tag, and a list whose second entry matches.
  for (std::string header : {std::string("*"), "W/" + etag, "\"other\", " + etag}) {
    ServedVariant s = uc->Serve(request(img, "thumb", {}, header));
    EXPECT_TRUE(s.NotModified) << header;
    EXPECT_EQ(s.ETag, etag);
  }
  // The tag is compared before the cache is looked up, so no render was needed.
  EXPECT_EQ(renderer->renders, 0);
}

TEST_F(ServeVariantTest, SourceLimitsByBytesAndByDeclaredPixels) {
  std::string bytes = png(30, 30);
  image::Image img = m.Add("image/png", bytes);
  m.Preset("thumb", 10);
  // Both limits are met exactly: 30 by 30 is 900 pixels, and the byte limit is the length of the
  // file. The checks refuse only what is above the limit, so this renders.
  auto exact = serve({.MaxSourceBytes = static_cast<int64_t>(bytes.size()), .MaxSourcePixels = 900});
  EXPECT_FALSE(exact->Serve(request(img, "thumb")).Original);

  // Without its row the variant misses the cache again. Otherwise byPixels would serve the cached
  // file, since pixels are checked in render alone.
  m.files->Delete(m.ctx, m.files->ListBySource(m.ctx, image::StoredName(img.Path))[0].ID);
  auto byBytes = serve({.MaxSourceBytes = static_cast<int64_t>(bytes.size()) - 1, .MaxSourcePixels = 900});
  EXPECT_TRUE(errors::Is(caught([&] { byBytes->Serve(request(img, "thumb")); }), image::ErrSourceTooLarge));
  auto byPixels = serve({.MaxSourceBytes = 1 << 20, .MaxSourcePixels = 899});
  EXPECT_TRUE(errors::Is(caught([&] { byPixels->Serve(request(img, "thumb")); }), image::ErrSourceTooLarge));
  // Still the one render of exact: both refusals came before Render was called.
  EXPECT_EQ(renderer->renders, 1);

  // Declares 900000000 pixels against a limit of 899, in a file small enough to pass the byte
  // limit.
  image::Image bomb = m.Add("image/png", pimage::testing::PNGHeader(30000, 30000));
  EXPECT_TRUE(errors::Is(caught([&] { byPixels->Serve(request(bomb, "thumb")); }), image::ErrSourceTooLarge));
  // DeclaredSize fails on these bytes, and render puts its own prefix before the cause.
  image::Image junk = m.Add("image/png", "\x89PNG\r\n\x1a\nnot really");
  errors::Error unreadable = caught([&] { byPixels->Serve(request(junk, "thumb")); });
  EXPECT_TRUE(errors::Is(unreadable, image::ErrSourceNotReadable));
  EXPECT_TRUE(std::string(unreadable.what()).starts_with("the source image cannot be read: ")) << unreadable.what();
}

TEST_F(ServeVariantTest, ChangedSettingsAndVanishedFilesRenderAnew) {
  image::Image img = m.Add("image/png", png(40, 40));
  image::Variant thumb = m.Preset("thumb", 20, "jpeg");
  auto uc = serve();
  ServedVariant first = uc->Serve(request(img, "thumb"));
  first.Content.reset();
  std::string firstName = m.files->ListBySource(m.ctx, image::StoredName(img.Path))[0].CachedName;

  // Behind the system's back: same ETag, new file.
  m.storage->Delete(m.ctx, firstName);
  // The row still has the current fingerprint, but its file no longer opens, so lookupCached hands
  // it on as stale and generate replaces it.
  ServedVariant again = uc->Serve(request(img, "thumb"));
  EXPECT_EQ(again.ETag, first.ETag);
  std::string secondName = m.files->ListBySource(m.ctx, image::StoredName(img.Path))[0].CachedName;
  EXPECT_NE(secondName, firstName);

  // A new quality changes the fingerprint and the ETag. The old row is replaced, not joined by a
  // second one, and the old file is deleted.
  thumb.Quality = 40;
  m.variants->Update(m.ctx, thumb);
  ServedVariant changed = uc->Serve(request(img, "thumb"));
  EXPECT_NE(changed.ETag, first.ETag);
  auto rows = m.files->ListBySource(m.ctx, image::StoredName(img.Path));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].CachedName, secondName);
  EXPECT_FALSE(m.Stored(secondName));
  // One render for the first request, one for the vanished file and one for the new quality.
  EXPECT_EQ(renderer->renders, 3);
}

TEST_F(ServeVariantTest, GenerateRendersAgainWhenTheHitRowVanishesBeforeItsReRead) {
  image::Image img = m.Add("image/png", png(40, 40));
  image::Variant thumb = m.Preset("thumb", 20);
  std::string stored = image::StoredName(img.Path);
  auto files = std::make_shared<HookedFiles>(m.files);
  ServeVariantUseCase uc(m.variants, files, m.images, m.storage, renderer, {});
  image::VariantFile first = uc.Generate(m.ctx, stored, thumb);
  ASSERT_EQ(renderer->renders, 1);

  // Find 1 is the lookup that hits; find 2 is the re-read after the hit.
  files->finds = 0;
  files->hookAt = 2;
  files->beforeFind = [&] {
    for (const auto& row : m.files->ListBySource(m.ctx, stored)) m.files->Delete(m.ctx, row.ID);
  };
  // The hook empties the rows before find 2, so the hit turns into a miss. Find 3, inside
  // generate, finds nothing either, and the variant is rendered a second time.
  image::VariantFile again = uc.Generate(m.ctx, stored, thumb);
  EXPECT_EQ(renderer->renders, 2);
  EXPECT_NE(again.CachedName, first.CachedName);
  EXPECT_TRUE(m.Stored(again.CachedName));
  auto rows = m.files->ListBySource(m.ctx, stored);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].CachedName, again.CachedName);
}

TEST_F(ServeVariantTest, SimultaneousRequestsShareOneRender) {
  image::Image img = m.Add("image/png", png(64, 64));
  m.Preset("thumb", 16);
  std::promise<void> open;
  renderer->gate = open.get_future().share();
  auto uc = serve();
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 10; ++i) {
    answers.push_back(std::async(std::launch::async, [&] { return uc->Serve(request(img, "thumb")).ETag; }));
  }
  // The leader is now held in Render. The other requests may be waiting on its flight or still be
  // on their way; late ones find the saved row, so the count is 1 in either case.
  renderer->entered.p.get_future().wait();
  open.set_value();
  for (auto& a : answers) EXPECT_FALSE(a.get().empty());
  EXPECT_EQ(renderer->renders, 1);
  EXPECT_EQ(m.files->ListBySource(m.ctx, image::StoredName(img.Path)).size(), 1u);
}

TEST_F(ServeVariantTest, AWaitingRenderEndsWithItsClientAndStoresNothing) {
  image::Image img = m.Add("image/png", png(64, 64));
  m.Preset("one", 16);
  m.Preset("two", 8);
  std::promise<void> open;
  renderer->gate = open.get_future().share();
  // With a single slot, the held render of "one" keeps "two" waiting in takeSlot. They are
  // different variants and so have different keys; "two" does not join the flight of "one".
  auto uc = serve({.MaxSourceBytes = 1 << 20, .MaxSourcePixels = 1 << 20, .MaxConcurrentRenders = 1});
  auto holder = std::async(std::launch::async, [&] { return uc->Serve(request(img, "one")).ETag; });
  renderer->entered.p.get_future().wait();

  auto [waitCtx, cancel] = platform::context::WithCancel(m.ctx);
  ServeVariantRequest second = request(img, "two");
  second.Context = waitCtx;
  auto waiter = std::async(std::launch::async, [&] { return caught([&] { uc->Serve(second); }); });
  cancel();
  // The gate is still closed here, so the cancellation ended the wait and not a freed slot. The
  // cancelled task does not retry, because its own context is done.
  EXPECT_TRUE(errors::Is(waiter.get(), platform::context::ErrCanceled));
  open.set_value();
  EXPECT_FALSE(holder.get().empty());
  // Just "one" reached the renderer, and the cancelled request left no row behind.
  EXPECT_EQ(renderer->renders, 1);
  EXPECT_EQ(m.files->ListByVariant(m.ctx, "two").size(), 0u);
}

}  // namespace
}  // namespace kestrune::infrastructure::useCases
