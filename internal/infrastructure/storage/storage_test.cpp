/*
 * Runs the storage drivers through the image::Storage interface and checks what a caller can
 * observe. One parameterised suite holds a local directory and an S3 bucket to the same contract;
 * separate tests cover what belongs to one driver, the seekable reader over S3 object bodies, and
 * the read count logged by the backfill. Small helpers convert between strings and the streams
 * that the interface takes and returns. The S3 cases skip themselves when no test endpoint is
 * configured, and those that store objects work under a random key prefix so that runs sharing a
 * bucket do not meet.
 */
#include "internal/infrastructure/storage/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "internal/infrastructure/storage/testsupport/bucket.h"
#include "platform/random/random.h"
#include "testsupport/testsupport.h"

namespace kestrune::infrastructure::storage {
namespace {

namespace errors = platform::errors;
namespace fs = std::filesystem;

const auto ctx = platform::context::Background();

// The empty stem makes TestBucket leave KeyPrefix empty, and the exact prefix is then set here, so
// a test can use one without a trailing slash. An empty result is passed on and tells the test to
// skip.
std::optional<S3Options> testBucket(std::string keyPrefix) {
  auto o = testsupport::TestBucket("");
  if (o) o->KeyPrefix = std::move(keyPrefix);
  return o;
}

std::string put(image::Storage& s, std::string_view type, std::string content) {
  std::istringstream in(std::move(content));
  return s.Put(ctx, type, in);
}

void replace(image::Storage& s, std::string_view name, std::string content) {
  std::istringstream in(std::move(content));
  s.Replace(ctx, name, in);
}

// Drains the stream from its current position to the end. An empty object still gives "", although
// inserting an empty buffer sets the fail bit on out.
std::string read(image::Storage& s, std::string_view name) {
  image::Blob b = s.Open(ctx, name);
  std::ostringstream out;
  out << b.Content->rdbuf();
  return out.str();
}

// Passes only when f throws an errors::Error that matches ErrStoredContentNotFound. An exception
// of another type is not caught here and fails the test by itself.
void expectNotFound(const std::function<void()>& f) {
  try {
    f();
    ADD_FAILURE() << "no failure";
  } catch (const errors::Error& e) {
    EXPECT_TRUE(errors::Is(e, image::ErrStoredContentNotFound)) << e.Text();
  }
}

// Both drivers honour one contract; each test of it runs on both.
class Contract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "local") {
      // The store gets a subdirectory of the temporary directory, so "../uploads" in the name
      // tests below leads back to the store's own directory.
      store_ = std::make_shared<LocalStorage>(dir_.path() + "/uploads");
      return;
    }
    auto o = testBucket("contract-" + platform::random::Hex(4) + "/");
    // A skip in SetUp also keeps the test body from running, so store_ is never used while null.
    if (!o) GTEST_SKIP() << "KESTRUNE_TEST_S3_ENDPOINT is not set";
    store_ = OpenS3Storage(*o);
  }
  kestrune::testsupport::TempDir dir_;
  // Declared after dir_ and therefore destroyed first: the fixture lets go of the store before the
  // directory goes.
  std::shared_ptr<image::Storage> store_;
};

TEST_P(Contract, NamesFilesByUUIDAndContentType) {
  struct row {
    const char* type;
    const char* ext;
  };
  // The last two rows pin the fallback: a type without a known extension, or no type, still stores
  // the content, under a bare UUID.
  for (const row& r : {row{"image/jpeg", ".jpeg"}, row{"image/png", ".png"}, row{"image/webp", ".webp"},
                       row{"image/svg+xml", ".svg"}, row{"image/gif", ""}, row{"", ""}}) {
    SCOPED_TRACE(r.type);
    const std::string name = put(*store_, r.type, "bytes of " + std::string(r.type));
    // A UUID in text form has 32 hex digits and 4 hyphens, so "image/jpeg" gives 36 + 5 = 41
    // characters. The version digit checked below follows 8 digits, a hyphen, 4 digits and another
    // hyphen, which puts it at index 14.
    EXPECT_EQ(name.size(), 36 + std::string_view(r.ext).size());
    EXPECT_TRUE(name.ends_with(r.ext));
    EXPECT_EQ(name[14], '4');  // version 4
    image::Blob b = store_->Open(ctx, name);
    // "bytes of " is 9 characters long, so the "image/png" row stores 9 + 9 = 18 bytes.
    EXPECT_EQ(b.Size, static_cast<int64_t>(9 + std::string_view(r.type).size()));
    EXPECT_FALSE(b.ModTime.IsZero());
    EXPECT_EQ(read(*store_, name), "bytes of " + std::string(r.type));
  }
  // Equal content stored twice must get two names; deleting one image then cannot take away
  // another.
  EXPECT_NE(put(*store_, "image/png", "same"), put(*store_, "image/png", "same"));
}

TEST_P(Contract, LooksAtPlainNamesOnly) {
  put(*store_, "image/png", "x");
  const std::string svg = put(*store_, "image/svg+xml", "<svg/>");
  // A name cut short at a NUL would be the stored SVG, under another type.
  const std::string cut = svg + std::string("\0.png", 5);
  // The names cover the empty name, dot names, both kinds of slash, and control characters at
  // either end of a name that does exist. A driver that trimmed or cut such a name would reach the
  // stored SVG.
  for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("../uploads"),
                                  std::string("a/b.png"), std::string("a\\b.png"), std::string("/etc/passwd"), cut,
                                  svg + "\n", "\x01" + svg, svg + "\x1f", svg + "\x7f"}) {
    SCOPED_TRACE(name);
    expectNotFound([&] { store_->Open(ctx, name); });
    expectNotFound([&] { replace(*store_, name, "y"); });
    // Delete treats a refused name like an absent one and returns quietly, unlike Open and
    // Replace.
    EXPECT_NO_THROW(store_->Delete(ctx, name));
  }
  // Several refused names contain this one, so its unchanged content shows that no replace or
  // delete got through to it.
  EXPECT_EQ(read(*store_, svg), "<svg/>");
}

TEST_P(Contract, ReplacesAndDeletesByName) {
  const std::string name = put(*store_, "image/jpeg", "old content");
  replace(*store_, name, "new");
  EXPECT_EQ(read(*store_, name), "new");
  EXPECT_EQ(store_->Open(ctx, name).Size, 3);

  // A well-formed name that was never stored, so the refusal has to come from the lookup and not
  // from the name check. The Open that follows confirms that the failed Replace created nothing.
  const std::string missing = platform::random::UUIDv4() + ".jpeg";
  expectNotFound([&] { replace(*store_, missing, "z"); });
  expectNotFound([&] { store_->Open(ctx, missing); });

  store_->Delete(ctx, name);
  expectNotFound([&] { store_->Open(ctx, name); });
  EXPECT_NO_THROW(store_->Delete(ctx, name));
}

TEST_P(Contract, OpensSeekableStreams) {
  std::string data(200000, '\0');
  // The alphabet repeats every 26 bytes, so content tells offsets apart: 150001 % 26 is 7, and the
  // five bytes read there are "hijkl".
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  const std::string name = put(*store_, "image/png", data);
  image::Blob b = store_->Open(ctx, name);
  std::istream& in = *b.Content;
  in.seekg(0, std::ios_base::end);
  EXPECT_EQ(static_cast<int64_t>(in.tellg()), 200000);
  in.seekg(150001);
  char buf[5];
  in.read(buf, 5);
  EXPECT_EQ(std::string(buf, 5), data.substr(150001, 5));
  // Going back to the start after a read in the middle must give the whole object again, not the
  // rest of the current body.
  in.seekg(0);
  std::ostringstream all;
  all << in.rdbuf();
  EXPECT_EQ(all.str(), data);
}

INSTANTIATE_TEST_SUITE_P(Drivers, Contract, ::testing::Values("local", "s3"),
                         [](const auto& info) { return info.param; });

TEST(LocalStorage, CreatesFilesNoOneElseCanWrite) {
  kestrune::testsupport::TempDir dir;
  const std::string uploads = dir.path() + "/a/b/uploads";
  LocalStorage store(uploads);
  // With the umask cleared, the file's mode is the one the driver asked for; a umask of 022 would
  // make a requested 0666 look like 0644. The umask belongs to the whole process, so it is
  // restored right after the put.
  mode_t old = ::umask(0);
  std::string name = put(store, "image/png", "x");
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat((uploads + "/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(uploads.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(LocalStorage, ReplaceKeepsThePermissionsAndLeavesNoTemporaryFile) {
  kestrune::testsupport::TempDir dir;
  LocalStorage store(dir.path());
  std::string name = put(store, "image/png", "x");
  // 0600 differs from the 0644 of a new file, so a replacement that merely created a fresh file
  // would show.
  ASSERT_EQ(::chmod((dir.path() + "/" + name).c_str(), 0600), 0);
  replace(store, name, "yy");
  struct stat st;
  ASSERT_EQ(::stat((dir.path() + "/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The failed replace comes before the directory scan on purpose: that path must not leave a
  // temporary file either.
  expectNotFound([&] { replace(store, "gone.png", "z"); });
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".replace-")) << e.path();
  }
}

TEST(LocalStorage, DoesNotOpenDirectories) {
  kestrune::testsupport::TempDir dir;
  // The name looks like an image's, and a directory can be opened for reading on POSIX, so the
  // driver has to look at the file type.
  fs::create_directory(dir.path() + "/sub.png");
  LocalStorage store(dir.path());
  expectNotFound([&] { store.Open(ctx, "sub.png"); });
  expectNotFound([&] { replace(store, "sub.png", "x"); });
}

TEST(S3Storage, KeysAreThePrefixFollowedByTheName) {
  // The random part follows the prefix directly, with no slash after it, so a driver that added a
  // separator of its own would store under another key.
  for (const char* prefix : {"uploads/", "uploads-", ""}) {
    SCOPED_TRACE(prefix);
    auto o = testBucket(std::string(prefix) + platform::random::Hex(3));
    if (!o) GTEST_SKIP() << "KESTRUNE_TEST_S3_ENDPOINT is not set";
    auto store = OpenS3Storage(*o);
    const std::string name = put(*store, "image/webp", "w");
    // A second client asks the bucket directly, so the key and content type are checked as stored
    // and not as the driver reports them.
    platform::s3::ClientOptions c;
    c.Endpoint = o->Endpoint;
    c.PathStyle = true;
    c.Credentials = platform::s3::StaticCredentials(o->AccessKeyID, o->SecretAccessKey);
    platform::s3::Client client(c);
    platform::s3::ObjectInfo info = client.HeadObject(ctx, o->Bucket, o->KeyPrefix + name, std::chrono::seconds(30));
    EXPECT_EQ(info.ContentType, "image/webp");
    // A replacement keeps the stored content type.
    replace(*store, name, "ww");
    EXPECT_EQ(client.HeadObject(ctx, o->Bucket, o->KeyPrefix + name, std::chrono::seconds(30)).ContentType,
              "image/webp");
  }
}

TEST(S3Storage, RefusesABucketItCannotUse) {
  auto o = testBucket("");
  if (!o) GTEST_SKIP() << "KESTRUNE_TEST_S3_ENDPOINT is not set";
  // The expected texts name the bucket "kestrune-test", so the configured test bucket must have
  // that name. An empty text marks a row that must succeed.
  struct row {
    const char* name;
    std::function<void(S3Options&)> change;
    std::string text;
  };
  // Takes what follows the last colon: an endpoint ending in "minio:9000" gives "9000".
  const std::string port = o->Endpoint.substr(o->Endpoint.rfind(':') + 1);
  const row rows[] = {
      {"missing bucket", [](S3Options& s) { s.Bucket = "no-such-bucket"; },
       "S3 bucket \"no-such-bucket\" is not usable: the bucket does not exist at the configured endpoint and region"},
      {"unknown key", [](S3Options& s) { s.AccessKeyID = "UNKNOWN"; },
       "S3 bucket \"kestrune-test\" is not usable: access denied, check the credentials and the bucket policy"},
      {"bad endpoint", [](S3Options& s) { s.Endpoint = "ftp://host"; },
       "unable to configure the S3 storage for bucket \"kestrune-test\": "},
      // Without a scheme and with TLS off the endpoint is plain HTTP.
      {"host and port", [&](S3Options& s) { s.Endpoint = "127.0.0.1:" + port, s.TLS = false; }, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row changes its own copy, so one row's bad value does not carry over to the next.
    S3Options s = *o;
    r.change(s);
    if (r.text.empty()) {
      EXPECT_NO_THROW(OpenS3Storage(s));
      continue;
    }
    try {
      OpenS3Storage(s);
      ADD_FAILURE() << "no failure";
    } catch (const errors::Error& e) {
      EXPECT_TRUE(e.Text().starts_with(r.text)) << e.Text();
    }
  }
}

TEST(S3Storage, MasksTheKeysInFailureTexts) {
  EXPECT_EQ(redact("id AKID secret S3CR3T again S3CR3T", "S3CR3T", "AKID"), "id *** secret *** again ***");
  EXPECT_EQ(redact("only S3CR3T", "S3CR3T", ""), "only ***");
  EXPECT_EQ(s3Endpoint("minio:9000", true), "https://minio:9000");
  EXPECT_EQ(s3Endpoint("minio:9000", false), "http://minio:9000");
  EXPECT_EQ(s3Endpoint("http://minio:9000", true), "http://minio:9000");
  EXPECT_EQ(s3Endpoint("", true), "");
}

TEST(Open, KnowsTwoDrivers) {
  try {
    Open("S3", "", {});
    ADD_FAILURE() << "no failure";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.Text(), "unsupported storage driver \"S3\"");
  }
  // Opening the local driver does not fail for a directory that is missing.
  EXPECT_NE(dynamic_cast<LocalStorage*>(Open("local", "/nonexistent", {}).get()), nullptr);
}

// An object body over a text, counting the reopens the reader asks for.
class textBody final : public platform::s3::ObjectBody {
 public:
  explicit textBody(std::string s) : s_(std::move(s)) {}
  const platform::s3::ObjectInfo& Info() const override { return info_; }
  // Gives at most what is left, then 0 at the end: with 20 bytes and a position of 18, a read of 4
  // returns 2.
  size_t Read(char* p, size_t n) override {
    size_t k = std::min(n, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, k, p);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
  platform::s3::ObjectInfo info_;
};

TEST(S3Reader, SeeksWithoutRequestsAndReopensOnceAtTheNewPosition) {
  const std::string object = "0123456789abcdefghij";
  std::vector<int64_t> reopened;
  // Records each offset asked for and serves only the text from there on, as a ranged request
  // would.
  s3Reader r(20, std::make_unique<textBody>(object), [&](int64_t offset) {
    reopened.push_back(offset);
    return std::make_unique<textBody>(object.substr(static_cast<size_t>(offset)));
  });
  EXPECT_EQ(r.Seek(0, 2), 20);
  EXPECT_EQ(r.Seek(0, 0), 0);
  char buf[4];
  ASSERT_EQ(r.Read(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_TRUE(reopened.empty());
  // The first body stands at 4 after the read above, so position 10 needs a new one, opened at the
  // next read.
  EXPECT_EQ(r.Seek(10, 0), 10);
  ASSERT_EQ(r.Read(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(reopened, std::vector<int64_t>{10});
  // Whence 1 counts from the current position, 14 + 5 = 19, and whence 2 from the end, 20 + 3 =
  // 23. A position past the end is accepted.
  EXPECT_EQ(r.Seek(5, 1), 19);
  EXPECT_EQ(r.Seek(3, 2), 23);
  EXPECT_EQ(r.Read(buf, 4), 0u);
  EXPECT_EQ(reopened.size(), 1u);  // a read past the end asks for nothing
  struct row {
    int64_t offset;
    int whence;
    const char* text;
  };
  for (const row& bad : {row{-1, 0, "negative seek position -1"}, row{0, 3, "invalid seek whence"}}) {
    try {
      r.Seek(bad.offset, bad.whence);
      ADD_FAILURE() << "no failure";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.Text(), bad.text);
    }
  }
}

TEST(RunBackfillReportingReads, LogsTheSuccessfulOpens) {
  kestrune::testsupport::TempDir dir;
  auto store = std::make_shared<LocalStorage>(dir.path());
  std::vector<std::string> names = {put(*store, "image/png", "1"), put(*store, "image/png", "2"),
                                    put(*store, "image/png", "3")};
  std::vector<std::string> lines;
  Logger logger = [&](std::string_view l) { lines.emplace_back(l); };
  RunBackfillReportingReads(store, logger, [](const std::shared_ptr<image::Storage>&) {});
  // A run that opened nothing logs nothing.
  EXPECT_TRUE(lines.empty());
  RunBackfillReportingReads(store, logger, [&](const std::shared_ptr<image::Storage>& s) {
    for (const auto& n : names) s->Open(ctx, n);
    // The failed open must not be counted: four attempts, three images in the line.
    expectNotFound([&] { s->Open(ctx, "missing.png"); });
  });
  EXPECT_EQ(lines, std::vector<std::string>{"image metadata backfill read 3 images from the bucket"});
}

}  // namespace
}  // namespace kestrune::infrastructure::storage
