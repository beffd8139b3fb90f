/*
 * Runs the upload, backfill and cleanup of images against real repositories and a real file store,
 * the same tests once per kind of store. The fixture owns the database, the repositories and the
 * store, and each test builds its use case from them. Uploads go through the create use case,
 * while the backfill and cleanup tests place files and records by hand to start from states an
 * upload would not leave. Outcomes are then read back from the store, the records, the audit
 * events and the migration marker. A storage wrapper lets the cleanup tests fail a read or act
 * just before a file is replaced.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "internal/infrastructure/imaging/imaging.h"
#include "internal/infrastructure/persistence/repositories/article_repository.h"
#include "internal/infrastructure/persistence/repositories/author_repository.h"
#include "internal/infrastructure/persistence/repositories/content_type_repository.h"
#include "internal/infrastructure/persistence/repositories/entry_repository.h"
#include "internal/infrastructure/persistence/repositories/image_repository.h"
#include "internal/infrastructure/persistence/repositories/maintenance_marker_repository.h"
#include "internal/infrastructure/persistence/repositories/site_repository.h"
#include "internal/infrastructure/persistence/repositories/variant_repository.h"
#include "internal/infrastructure/storage/storage.h"
#include "internal/infrastructure/storage/testsupport/bucket.h"
#include "internal/infrastructure/useCases/mediaLibraryUseCases.h"
#include "internal/infrastructure/useCases/mediaUploadUseCases.h"
#include "internal/infrastructure/useCases/testsupport/accounts.h"
#include "platform/crypto/crypto.h"
#include "platform/fsutil/fsutil.h"
#include "platform/random/random.h"
#include "platform/text/text.h"
#include "testsupport/testsupport.h"

namespace kestrune::infrastructure::useCases {
namespace {

using testsupport::Caught;
namespace repos = persistence::repositories;
using namespace std::string_literals;
namespace text = platform::text;
namespace errors = platform::errors;
namespace audit = domain::audit;
namespace user = domain::user;
namespace timeutil = platform::timeutil;

std::string fixture(const std::string& name) {
  return platform::fsutil::ReadFile(kestrune::testsupport::SourceDir() + "/internal/infrastructure/imaging/testdata/" +
                                    name);
}
// Works on binary content too: the view carries its length, so zero bytes in an image do not end
// the search.
bool has(std::string_view data, std::string_view part) { return data.find(part) != std::string_view::npos; }

// The media stores on a migrated SQLite database, with the image files in a
// local directory or in the test bucket, as the test is instantiated.
class Media : public ::testing::TestWithParam<std::string> {
 protected:
  // Any parameter but "local" takes the bucket branch. Without a configured bucket the store stays
  // null, and the skip keeps the test body from running and using it. The local store gets a
  // subdirectory of the temporary directory, so a test can tell "nothing was ever written" (no
  // directory) from "written and removed again" (an empty one).
  void SetUp() override {
    if (GetParam() == "local") {
      storage = std::make_shared<storage::LocalStorage>(dir.path() + "/uploads");
      return;
    }
    auto o = storage::testsupport::TestBucket("media-");
    if (!o) GTEST_SKIP() << "KESTRUNE_TEST_S3_ENDPOINT is not set";
    storage = storage::OpenS3Storage(*o);
  }

  std::string stored(std::string_view name) { return readStoredBlob(a.ctx, *storage, name); }
  // Goes straight to the store, past the upload use case: nothing is stripped, checked or
  // recorded. Gives the stored name, which record() turns into a path.
  std::string put(std::string_view type, const std::string& bytes) {
    std::istringstream in(bytes);
    return storage->Put(a.ctx, type, in);
  }
  bool storedExists(std::string_view name) {
    return !errors::Is(Caught([&] { storage->Open(a.ctx, name); }), image::ErrStoredContentNotFound);
  }
  // Sets only the path, name and type; size, dimensions and digest keep their defaults. The file
  // is not looked up, so a record may also be made for a name that has no file.
  image::Image record(const std::string& storedName, const std::string& filename, const std::string& type) {
    image::Image img;
    img.Path = image::PublicPath(storedName);
    img.Filename = filename;
    img.ContentType = type;
    return images->Create(a.ctx, img);
  }

  kestrune::testsupport::TempDir dir;
  // Declared before the repositories because their initialisers take its database; members are
  // also destroyed in reverse order, so the repositories go first.
  testsupport::Accounts a;
  std::shared_ptr<repos::ImageRepository> images = std::make_shared<repos::ImageRepository>(a.database.db());
  std::shared_ptr<repos::MaintenanceMarkerRepository> markers = repos::NewMaintenanceMarkerRepository(a.database.db());
  // Null until SetUp has chosen the store.
  std::shared_ptr<image::Storage> storage;
};

// Keeps a pointer to the stream, so the stream must outlive the use case call; the tests hold it
// in a named local. An uploader of 0 stands for nobody.
ImageUpload upload(std::istream& in, std::string filename, std::string type, uint32_t by = 0) {
  ImageUpload u;
  u.File = &in;
  u.Metadata.Filename = std::move(filename);
  u.Metadata.ContentType = std::move(type);
  u.UploadedByID = by;
  return u;
}

// One accepted file of each type, then a repeat of the first to see how equal content is treated.
TEST_P(Media, UploadsStoreStrippedFilesUnderNewNames) {
  user::User uploader = a.User("uploader");
  auto create = NewCreateImageUseCase(images, storage, a.recorder);
  // An XML declaration, a comment and a plain doctype before the root element are all acceptable.
  const std::string svg =
      "<?xml version=\"1.0\"?>\n<!-- logo -->\n<!DOCTYPE svg>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  struct row {
    std::string bytes, filename, type, ext, wantName;
    int64_t width, height;
    // Only tested for being zero: any other value selects the checks for a stripped raster image,
    // zero those for an SVG.
    int orientation;
  };
  // The recorded name keeps the last path component, with either kind of slash, and gains an
  // extension from the type when it has none: "C:\Users\me\holiday" becomes "holiday.jpg" and an
  // empty name "image.png". The stored file uses ".jpeg" all the same, so the two extensions are
  // separate expectations.
  const row rows[] = {
      {fixture("photo.jpeg"), "C:\\Users\\me\\holiday", "image/jpeg", ".jpeg", "holiday.jpg", 64, 48, 6},
      {fixture("photo.png"), "", "image/png", ".png", "image.png", 32, 24, 8},
      {fixture("photo.webp"), "dir/pic.webp", "image/webp", ".webp", "pic.webp", 40, 30, 3},
      {svg, "logo.svg", "image/svg+xml", ".svg", "logo.svg", 0, 0, 0},
  };
  std::vector<std::string> names;
  for (const row& r : rows) {
    SCOPED_TRACE(r.type);
    std::istringstream in(r.bytes);
    image::Image img = create->CreateImage(a.ctx, upload(in, r.filename, r.type, uploader.ID));
    const std::string name = image::StoredName(img.Path);
    names.push_back(name);
    EXPECT_EQ(img.Path, "/static/uploadedImages/" + name);
    // A UUID in text form is 36 characters, so a stored ".png" name has 40 and a ".jpeg" name 41.
    EXPECT_EQ(name.size(), 36 + r.ext.size());
    EXPECT_TRUE(name.ends_with(r.ext));
    EXPECT_EQ(img.Filename, r.wantName);
    EXPECT_EQ(img.Width, r.width);
    EXPECT_EQ(img.Height, r.height);
    EXPECT_EQ(img.UploadedByID, uploader.ID);
    const std::string bytes = stored(name);
    // Size and digest describe the stored bytes, not the uploaded ones; for a stripped image the
    // two differ.
    EXPECT_EQ(img.Size, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(img.SHA256, platform::crypto::Sha256Hex(bytes));
    // Compares the whole record, so the image handed back must hold just what the database kept.
    EXPECT_EQ(images->Get(a.ctx, img.ID), img);
    if (r.orientation) {
      // Private metadata has to go while the colour profile stays, since dropping it would change
      // how the image looks. A PNG keeps its profile compressed, so the chunk name is looked for
      // there instead of the profile's text.
      EXPECT_FALSE(has(bytes, "MAKERNOTE SECRET"));
      EXPECT_FALSE(has(bytes, "GPS"));
      EXPECT_TRUE(has(bytes, r.type == "image/png" ? "iCCP" : "KESTRUNE-TEST-ICC-PROFILE"));
      EXPECT_LT(bytes.size(), r.bytes.size());
    } else {
      EXPECT_EQ(bytes, r.bytes);  // an SVG is stored byte for byte
    }
    audit::Event e = a.Events().back();
    EXPECT_EQ(e.Action, "media.upload");
    EXPECT_EQ(e.Outcome, audit::OutcomeSuccess);
    EXPECT_EQ(e.Target, audit::NewTarget("image", std::to_string(img.ID), r.wantName));
  }
  // The same content twice: two records, one digest.
  std::istringstream again(fixture("photo.jpeg"));
  // Uploaded without an uploader, which the empty UploadedBy further down relies on.
  image::Image second = create->CreateImage(a.ctx, upload(again, "again.jpg", "image/jpeg"));
  // The table started empty, so IDs follow the order of the rows: 1 is the JPEG and 2 the PNG.
  EXPECT_EQ(second.SHA256, images->Get(a.ctx, 1).SHA256);
  EXPECT_NE(image::StoredName(second.Path), names[0]);

  const platform::sql::DB& db = a.database.db();
  auto describe = std::make_shared<ListMediaUseCase>(
      images, std::make_shared<repos::ArticleRepository>(db), a.users,
      std::make_shared<repos::VariantFileRepository>(db), std::make_shared<repos::SiteRepository>(db),
      std::make_shared<repos::AuthorRepository>(db),
      entryMediaScanner(std::make_shared<repos::ContentTypeRepository>(db),
                        std::make_shared<repos::EntryRepository>(db)));
  // Shares its digest with record 1, which makes it a duplicate; the PNG has a digest of its own
  // and does not.
  MediaItem item = describe->Describe(a.ctx, second);
  EXPECT_TRUE(item.Duplicate);
  EXPECT_EQ(item.UploadedBy, "");
  EXPECT_EQ(describe->Describe(a.ctx, images->Get(a.ctx, 2)).UploadedBy, "uploader");
  EXPECT_FALSE(describe->Describe(a.ctx, images->Get(a.ctx, 2)).Duplicate);
}

// Each row breaks one rule, and the audit event has to give the reason while the store and the
// table stay empty.
TEST_P(Media, RefusedUploadsLeaveNoFileAndNoRecord) {
  auto create = NewCreateImageUseCase(images, storage, a.recorder);
  // The padding follows a complete PNG, so the content is still a readable image and only its
  // length, one byte over the limit, can be the cause of the refusal.
  std::string tooLarge = fixture("photo.png") + std::string(kMaxUploadFileBytes, '\0');
  tooLarge.resize(static_cast<size_t>(kMaxUploadFileBytes) + 1);
  struct row {
    const char* name;
    std::string bytes, filename, type;
    errors::Error want;
    const char* reason;
  };
  // The declared type is judged apart from the content: a real PNG is refused as "not an image
  // type" when its type is empty or carries parameters, and as unreadable when it is declared a
  // JPEG. The first row needs the s suffix, as a plain literal would end at its first zero byte.
  const row rows[] = {
      {"gif", "GIF89a\x01\0\x01\0\0\0\0"s, "a.gif", "image/gif", image::ErrFileMustBeImage,
       "The file must be a PNG, JPEG, WEBP or SVG image."},
      {"no type", fixture("photo.png"), "a.png", "", image::ErrFileMustBeImage,
       "The file must be a PNG, JPEG, WEBP or SVG image."},
      {"type with parameters", fixture("photo.png"), "a.png", "image/png; q=1", image::ErrFileMustBeImage,
       "The file must be a PNG, JPEG, WEBP or SVG image."},
      {"one byte too large", tooLarge, "big.png", "image/png", image::ErrFileExceedsMaxSize,
       "The file is too large to upload."},
      {"png declared as jpeg", fixture("photo.png"), "a.jpg", "image/jpeg", image::ErrImageNotReadable,
       "The image could not be read."},
      {"truncated jpeg", fixture("photo.jpeg").substr(0, 300), "cut.jpg", "image/jpeg", image::ErrImageNotReadable,
       "The image could not be read."},
      {"not an image", "just text", "notes.png", "image/png", image::ErrImageNotReadable,
       "The image could not be read."},
      {"html as svg", "<html><svg/></html>", "x.svg", "image/svg+xml", image::ErrImageNotReadable,
       "The image could not be read."},
      {"empty svg", "", "x.svg", "image/svg+xml", image::ErrImageNotReadable, "The image could not be read."},
      {"svg reading local files", "<!DOCTYPE svg [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><svg>&x;</svg>", "   ",
       "image/svg+xml", image::ErrImageNotReadable, "The image could not be read."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::istringstream in(r.bytes);
    errors::Error err = Caught([&] { create->CreateImage(a.ctx, upload(in, r.filename, r.type)); });
    EXPECT_TRUE(errors::Is(err, r.want)) << err.Text();
    audit::Event e = a.Events().back();
    EXPECT_EQ(e.Outcome, audit::OutcomeFailed);
    EXPECT_EQ(e.FailureReason, r.reason);
    // A blank name leaves the event without a target. Any other name gives an image target with an
    // empty ID, because no record was made that could supply one.
    if (text::TrimSpace(r.filename).empty()) {
      EXPECT_EQ(e.Target, audit::Target{});
    } else {
      EXPECT_EQ(e.Target.Type, "image");
      EXPECT_EQ(e.Target.ID, "");
    }
  }
  EXPECT_TRUE(images->List(a.ctx, {}).empty());
  // The directory must not even exist, so no row got as far as writing a file. Only the local
  // store can be inspected this way.
  if (GetParam() == "local") {
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/uploads"));
  }

  // A file of exactly the limit is taken (its bytes after the end are not).
  std::string exact = tooLarge.substr(0, static_cast<size_t>(kMaxUploadFileBytes));
  std::istringstream in(exact);
  // The expected size comes from stripping the same bytes directly, so it follows the stripper and
  // not the length of the upload.
  EXPECT_EQ(create->CreateImage(a.ctx, upload(in, "exact.png", "image/png")).Size,
            static_cast<int64_t>(imaging::MetadataStripper().Strip("image/png", exact).size()));
}

// The file is stored before its record is created, so a failing insert has to remove the file
// again.
TEST_P(Media, ARecordTheDatabaseRefusesTakesItsFileAlong) {
  auto create = NewCreateImageUseCase(images, storage, a.recorder);
  // With the table gone the insert fails, while the image itself passes all checks and reaches the
  // store.
  a.database.db().Exec("DROP TABLE images");
  std::istringstream in(fixture("photo.png"));
  errors::Error err = Caught([&] { create->CreateImage(a.ctx, upload(in, "a.png", "image/png")); });
  ASSERT_TRUE(err);
  // The event carries a general message, not the text of the database error.
  EXPECT_EQ(a.Events().back().FailureReason, "Something went wrong on our side. Please try again.");
  if (GetParam() == "local") {
    // is_empty throws for a missing directory, so this also shows that the file had been written
    // before it was removed.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/uploads"));
  }
}

// Seven records: two that can be filled, four that cannot, and one that already has its name and
// type.
TEST_P(Media, BackfillFillsRecordsFromTheirFiles) {
  const std::string jpeg = put("image/jpeg", fixture("photo.jpeg"));
  const std::string svg = put("image/svg+xml", "<svg/>");
  const std::string broken = put("image/png", "not a png");
  image::Image a1 = record(jpeg, "", "");
  image::Image a2 = record(svg, "", "");
  // This record and the next two have no file behind them; they differ in the extension, one of an
  // unsupported type, one in upper case and one ordinary.
  image::Image gif = record(platform::random::UUIDv4() + ".gif", "", "");
  image::Image upper = record(platform::random::UUIDv4() + ".PNG", "", "");
  image::Image missing = record(platform::random::UUIDv4() + ".png", "", "");
  image::Image undecodable = record(broken, "", "");
  image::Image named = record(put("image/png", fixture("photo.png")), "kept.png", "image/png");

  auto counting = std::make_shared<storage::ReadCountingStorage>(storage);
  // The wrapper counts reads, which shows which records cost access to the store.
  BackfillImageMetadataUseCase(images, counting).Run(a.ctx);
  EXPECT_EQ(counting->Opened(), 3);  // the jpeg, the svg and the broken png

  image::Image got = images->Get(a.ctx, a1.ID);
  // The uploaded name is not known any more, so the stored name takes its place.
  EXPECT_EQ(got.Filename, jpeg);
  EXPECT_EQ(got.ContentType, "image/jpeg");
  // Size and digest are those of the unstripped file: the backfill describes what is there.
  EXPECT_EQ(got.Size, static_cast<int64_t>(fixture("photo.jpeg").size()));
  EXPECT_EQ(got.Width, 64);
  EXPECT_EQ(got.Height, 48);
  EXPECT_EQ(got.SHA256, platform::crypto::Sha256Hex(fixture("photo.jpeg")));
  got = images->Get(a.ctx, a2.ID);
  EXPECT_EQ(got.ContentType, "image/svg+xml");
  EXPECT_EQ(got.Width, 0);
  // A record that cannot be filled keeps its empty name and does not stop the run for the others.
  for (const image::Image& skipped : {gif, upper, missing, undecodable}) {
    EXPECT_EQ(images->Get(a.ctx, skipped.ID).Filename, "");
  }
  // A name and a type are enough to be left alone, even with a size of 0; its file exists but is
  // not among the three opened.
  EXPECT_EQ(images->Get(a.ctx, named.ID).Size, 0);  // not missing anything
  // The backfill never writes files.
  EXPECT_EQ(stored(jpeg), fixture("photo.jpeg"));
}

// Passes everything to the real store, and lets a test step in.
class steppingStorage final : public image::Storage {
 public:
  explicit steppingStorage(std::shared_ptr<image::Storage> s) : s_(std::move(s)) {}
  void Delete(const context::Context& ctx, std::string_view n) override { s_->Delete(ctx, n); }
  image::Blob Open(const context::Context& ctx, std::string_view n) override {
    // Deliberately not ErrStoredContentNotFound: the cleanup passes over a missing file but has to
    // count this one as a failure.
    if (n == failOpen) throw errors::New("the disk is on fire");
    return s_->Open(ctx, n);
  }
  std::string Put(const context::Context& ctx, std::string_view t, std::istream& c) override {
    return s_->Put(ctx, t, c);
  }
  void Replace(const context::Context& ctx, std::string_view n, std::istream& c) override {
    // Runs before every replacement while it is set, when the cleanup has read the file but not
    // yet written the new one.
    if (beforeReplace) beforeReplace();
    s_->Replace(ctx, n, c);
  }
  // The stored name whose opening fails; empty lets all stored files through.
  std::string failOpen;
  std::function<void()> beforeReplace;

 private:
  std::shared_ptr<image::Storage> s_;
};

// One record for each case the cleanup meets: two files to strip, one already stripped, an SVG, a
// broken JPEG and a missing file.
TEST_P(Media, CleanupStripsStoredFilesOnce) {
  const timeutil::Time now = timeutil::Time::FromCivil(2026, 12, 19, 10, 0, 0);
  auto stepping = std::make_shared<steppingStorage>(storage);
  auto cleanup = NewCleanStoredImageMetadataUseCase(images, stepping, markers);
  const std::string jpegName = put("image/jpeg", fixture("photo.jpeg"));
  image::Image jpeg = record(jpegName, "photo.jpeg", "image/jpeg");
  // A wrong size and digest, so the later checks can only pass if the cleanup computes both anew.
  images->UpdateMetadata(a.ctx, jpeg.ID, image::Metadata{"photo.jpeg", 1, "image/jpeg", 64, 48, "old"});
  image::Image webp = record(put("image/webp", fixture("photo.webp")), "w.webp", "image/webp");
  // Stripping is expected to change nothing the second time, so this file must come out byte for
  // byte the same.
  const std::string cleanPNG = imaging::MetadataStripper().Strip("image/png", fixture("photo.png"));
  image::Image png = record(put("image/png", cleanPNG), "clean.png", "image/png");
  // The word Exif in the comment must not get the SVG treated as carrying metadata.
  const std::string svgBytes = "<svg><!-- Exif --></svg>";
  image::Image svg = record(put("image/svg+xml", svgBytes), "s.svg", "image/svg+xml");
  // Opens with the two bytes of a JPEG start marker but holds no image. It is left as it is and
  // does not keep the run from finishing.
  image::Image malformed = record(put("image/jpeg", "\xFF\xD8 not really"), "m.jpeg", "image/jpeg");
  image::Image gone = record(platform::random::UUIDv4() + ".png", "gone.png", "image/png");

  // A rename made while the run is under way survives it.
  stepping->beforeReplace = [&] { images->Rename(a.ctx, jpeg.ID, "renamed.jpeg"); };
  scheduler::MetadataCleanupTick tick = cleanup->Tick(a.ctx, now);
  EXPECT_TRUE(tick.Worked);
  // The first number counts rewritten files: the JPEG and the WebP.
  EXPECT_EQ(tick.Result, (image::MetadataCleanupResult{2, 0}));
  image::Image got = images->Get(a.ctx, jpeg.ID);
  // The cleanup updates size and digest without writing back the name it read at the start.
  EXPECT_EQ(got.Filename, "renamed.jpeg");
  EXPECT_EQ(got.Path, jpeg.Path);
  EXPECT_EQ(got.Width, 64);
  const std::string bytes = stored(jpegName);
  EXPECT_FALSE(has(bytes, "MAKERNOTE SECRET"));
  EXPECT_EQ(got.Size, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(got.SHA256, platform::crypto::Sha256Hex(bytes));
  EXPECT_EQ(stored(image::StoredName(png.Path)), cleanPNG);
  EXPECT_EQ(stored(image::StoredName(svg.Path)), svgBytes);
  EXPECT_EQ(stored(image::StoredName(malformed.Path)), "\xFF\xD8 not really");
  // The marker is set although one file was malformed and one missing; neither would turn out
  // differently in a later run.
  EXPECT_TRUE(markers->Done(a.ctx, kMetadataCleanedMarker));

  // Done: later runs do nothing.
  stepping->failOpen = image::StoredName(webp.Path);
  // Opening the WebP would now fail, so a quiet return shows that the marker is checked before any
  // file is read.
  tick = cleanup->Tick(a.ctx, now);
  EXPECT_FALSE(tick.Worked);
  (void)gone;
}

// The marker may only be set by a run in which no read failed, else the failed file would keep its
// metadata for good.
TEST_P(Media, CleanupRepeatsUntilEveryFileCouldBeRead) {
  auto stepping = std::make_shared<steppingStorage>(storage);
  auto cleanup = NewCleanStoredImageMetadataUseCase(images, stepping, markers);
  image::Image jpeg = record(put("image/jpeg", fixture("photo.jpeg")), "a.jpeg", "image/jpeg");
  image::Image png = record(put("image/png", fixture("photo.png")), "b.png", "image/png");
  stepping->failOpen = image::StoredName(png.Path);
  errors::Error err = Caught([&] { cleanup->Tick(a.ctx, timeutil::Now()); });
  // The failure is reported as a count at the end, so one unreadable file does not keep the others
  // from being cleaned.
  EXPECT_EQ(err.Text(), "1 stored images could not be cleaned");
  EXPECT_FALSE(markers->Done(a.ctx, kMetadataCleanedMarker));

  // The next run goes through every image again; the one already clean is
  // left as it is.
  stepping->failOpen.clear();
  scheduler::MetadataCleanupTick tick = cleanup->Tick(a.ctx, timeutil::Now());
  // Only the PNG is rewritten now, as the JPEG was done in the failed run.
  EXPECT_EQ(tick.Result, (image::MetadataCleanupResult{1, 0}));
  EXPECT_TRUE(markers->Done(a.ctx, kMetadataCleanedMarker));

  // A stopping server ends a run without the marker.
  a.database.db().Exec("DELETE FROM migration_markers");
  auto [stopped, cancel] = context::WithCancel(a.ctx);
  cancel();
  err = Caught([&, &stopped = stopped] { cleanup->Tick(stopped, timeutil::Now()); });
  // Cancellation comes through as itself and is not counted as a file that could not be cleaned.
  EXPECT_TRUE(errors::Is(err, context::ErrCanceled));
  EXPECT_FALSE(markers->Done(a.ctx, kMetadataCleanedMarker));
  (void)jpeg;
}

// The parameter doubles as the suffix of the test name, so it may hold only characters that are
// valid there.
INSTANTIATE_TEST_SUITE_P(Drivers, Media, ::testing::Values("local", "s3"), [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kestrune::infrastructure::useCases
