// Named image variants through the server process, with the images on disk
// and in the S3 test bucket: presets are defined over the API, the static
// image route renders each on its first request and serves it from the cache
// afterwards, a changed preset renders anew, parallel first requests share
// one render, hits reach the database when the server stops, purges remove
// files before rows, and hostile requests (path tricks, an image bomb) are
// refused without harm.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "internal/infrastructure/mailer/testsupport/mail_server.h"
#include "internal/infrastructure/persistence/database/database.h"
#include "internal/infrastructure/persistence/repositories/variant_repository.h"
#include "internal/infrastructure/storage/storage.h"
#include "internal/infrastructure/storage/testsupport/bucket.h"
#include "platform/http/testclient.h"
#include "platform/image/image.h"
#include "platform/image/testsupport/images.h"
#include "platform/json/json.h"
#include "platform/random/random.h"
#include "tests/testsupport/counting_relay.h"
#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace kestrune {
namespace {

namespace httptest = platform::http::testing;
namespace json = platform::json;
namespace image = domain::image;
namespace pimage = platform::image;
namespace repos = infrastructure::persistence::repositories;
using infrastructure::mailer::testsupport::MailServer;
using testsupport::Process;
using testsupport::ProcessOptions;
using Env = std::map<std::string, std::string>;

// Each test starts its own server in SetUp with this timeout, so it applies to the server of one
// test, not to the whole suite.
constexpr std::chrono::seconds kLimit{120};
const auto ctx = platform::context::Background();
const std::string kJSON = "Content-Type: application/json\r\n";
// The boundary here must stay the same as the one form() writes; in the body each delimiter
// carries two more dashes in front.
const std::string kFormType = "Content-Type: multipart/form-data; boundary=kestrune-form\r\n";

// Builds a multipart body with a single part, named "file". The content goes in byte for byte,
// NULs included, so it must not contain the delimiter itself, and neither filename nor type is
// escaped.
std::string form(const std::string& filename, const std::string& type, const std::string& content) {
  return "--kestrune-form\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: " + type + "\r\n\r\n" + content + "\r\n--kestrune-form--\r\n";
}

// The test parameter, "local" or "s3", chooses the storage behind the server. Each test has its
// own directory, database and server process; the helpers act partly over HTTP and partly straight
// on the database and the storage, to check what the server left there.
class MediaVariants : public ::testing::TestWithParam<std::string> {
 protected:
  // A skip or a fatal failure in here keeps the test body from running, but TearDown still runs,
  // perhaps with no process started.
  void SetUp() override {
    mail = MailServer::FromEnv();
    if (!mail) GTEST_SKIP() << "no mail test server (scripts/test-services)";
    // port is still 0 at this point, so PORT is "0" and the system picks a free one; the real
    // number is known only once the server prints it.
    env = {
        {"PORT", std::to_string(port)},
        {"ENVIRONMENT", "production"},
        {"PUBLIC_URL", "http://localhost:8080"},
        {"JWT_SECRET", "k3stRune-test-secret-0123456789abcdefXYZ"},
        {"SMTP_HOST", mail->host},
        {"SMTP_PORT", std::to_string(mail->starttlsPort)},
        {"SMTP_LOGIN", mail->user},
        {"SMTP_PASSWORD", mail->password},
        {"SMTP_SENDER", "Kestrune <cms@example.com>"},
        {"SSL_CERT_FILE", mail->ca},
        {"DB_FILE", dir.File("kestrune.db")},
        {"UPLOAD_DIR", dir.File("uploads")},
        // Small enough that the bomb below is refused by its header.
        {"IMAGE_VARIANT_MAX_SOURCE_PIXELS", "4000000"},
    };
    if (GetParam() == "s3") {
      s3 = infrastructure::storage::testsupport::TestBucket("variants-");
      if (!s3) GTEST_SKIP() << "KESTRUNE_TEST_S3_ENDPOINT is not set";
      // The server reaches the bucket through a relay that counts its
      // requests.
      relay = std::make_unique<tests::testsupport::CountingRelay>(
          std::stoi(s3->Endpoint.substr(s3->Endpoint.rfind(':') + 1)));
      // Only the server is pointed at the relay. s3 keeps the bucket's own endpoint, so what the
      // test itself reads or writes through store() does not enter the counts.
      env.insert({{"STORAGE_DRIVER", "s3"},
                  {"S3_BUCKET", s3->Bucket},
                  {"S3_ENDPOINT", "http://127.0.0.1:" + std::to_string(relay->port())},
                  {"S3_ACCESS_KEY_ID", s3->AccessKeyID},
                  {"S3_SECRET_ACCESS_KEY", s3->SecretAccessKey},
                  {"S3_KEY_PREFIX", s3->KeyPrefix},
                  {"S3_PATH_STYLE", "true"}});
    }
    // Hands the sanitizer settings of the test run on to the server, when there are any.
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env.emplace("ASAN_OPTIONS", asan);
    ProcessOptions o;
    o.env = env;
    o.cwd = dir.path();
    o.timeout = kLimit;
    proc = std::make_unique<Process>(KESTRUNE_BINARY, o);
    // Must come before signIn(), which sends requests to this port. A 0 means no listening line
    // was found, and the server's error output is shown instead.
    port = testsupport::ListeningPort(*proc);
    ASSERT_NE(port, 0) << proc->Stderr();
    session = signIn();
  }
  // proc is null when SetUp skipped before the start, or when the test has already called stop()
  // itself.
  void TearDown() override {
    if (proc) stop();
  }
  // Asks the server to end, then waits for it, and fails the test unless the exit status is 0. The
  // reset at the end keeps TearDown from stopping it a second time.
  void stop() {
    proc->Signal(SIGTERM);
    auto result = proc->Wait();
    EXPECT_EQ(result.status, 0) << result.err;
    proc.reset();
  }

  httptest::Response Do(std::string_view method, std::string_view target, const std::string& headers = {},
                        std::string_view body = {}) {
    return httptest::Do(port, method, target, headers, body);
  }
  template <typename F>
  void withDatabase(F&& f) {
    // A second connection to the file the server uses, which works both while it runs and after
    // stop(). It is closed as soon as f returns, so f has to copy out whatever the caller needs.
    auto conn = infrastructure::persistence::database::Connect("sqlite", dir.File("kestrune.db"), std::nullopt);
    f(conn.DB);
    conn.DB.Close();
  }
  // Registers an account and returns its session as a complete header line with CRLF, ready to be
  // put in front of other headers.
  std::string signIn() {
    auto reg = Do("POST", "/v1/auth/register", kJSON,
                  R"({"username":"ada","password":"correct horse battery","email":"ada-)" + platform::random::Hex(4) +
                      R"(@example.com"})");
    EXPECT_EQ(reg.Status, 200) << reg.Body;
    // Marks the account verified directly instead of following the mailed code. No WHERE is
    // needed, as the fresh database holds just this account; the row exists only after the
    // registration above.
    withDatabase([](platform::sql::DB& db) { db.Exec("UPDATE users SET is_verified = 1"); });
    for (const auto& line : reg.Header.Values("Set-Cookie")) {
      // Keeps the name and value and drops the attributes: "jwt=abc; Path=/" becomes "Cookie:
      // jwt=abc".
      if (line.starts_with("jwt=")) return "Cookie: " + line.substr(0, line.find(';')) + "\r\n";
    }
    // ASSERT macros need a function returning void, so the failure is recorded here and an empty
    // session returned.
    ADD_FAILURE() << "no session cookie";
    return "";
  }
  // Opens the same storage the server writes to, so a test can look for a file, or place one,
  // without going through the API.
  std::shared_ptr<image::Storage> store() {
    if (s3) return infrastructure::storage::OpenS3Storage(*s3);
    return std::make_shared<infrastructure::storage::LocalStorage>(dir.File("uploads"));
  }
  // The uploaded image's public path and id.
  std::pair<std::string, uint32_t> upload(const std::string& type, const std::string& bytes) {
    // The file name "pic" has no extension, so one on the stored path comes from the declared type
    // or the bytes. Both header strings end in CRLF and can simply be joined.
    auto resp = Do("POST", "/v1/media/", session + kFormType, form("pic", type, bytes));
    EXPECT_EQ(resp.Status, 201) << resp.Body;
    json::Value item = json::Parse(resp.Body);
    return {item.Find("url")->AsString(), static_cast<uint32_t>(item.Find("id")->AsNumber())};
  }
  // A failed ASSERT leaves only this helper; the calling test carries on, with the failure
  // recorded.
  void preset(const std::string& body) {
    auto resp = Do("POST", "/v1/image-variants/", session + kJSON, body);
    ASSERT_EQ(resp.Status, 201) << resp.Body;
  }
  // Lists the database rows of a variant, not the stored files; whether a file itself is gone is
  // checked through store().
  std::vector<image::VariantFile> cachedFiles(const std::string& variant) {
    std::vector<image::VariantFile> out;
    withDatabase([&](platform::sql::DB& db) { out = repos::VariantFileRepository(db).ListByVariant(ctx, variant); });
    return out;
  }

  // Members are destroyed in reverse order, so the directory outlives the relay and the process
  // that work with it.
  testsupport::TempDir dir;
  int port = 0;  // bound by the server, read from its listening line
  Env env;
  std::optional<MailServer> mail;
  // Set only for the "s3" parameter; store() chooses its backend by it.
  std::optional<infrastructure::storage::S3Options> s3;
  // Null on local storage, which objectReads() turns into a count of 0. Declared before proc so
  // that it is still there while the process is destroyed.
  std::unique_ptr<tests::testsupport::CountingRelay> relay;
  std::unique_ptr<Process> proc;
  std::string session;
};

std::string photo(int64_t w, int64_t h) { return pimage::EncodeJPEG(pimage::testing::Solid(w, h, 200, 120, 40), 90); }

TEST_P(MediaVariants, EachFitAndFormatIsRenderedOnceAndServedFromTheCache) {
  auto [path, id] = upload("image/jpeg", photo(400, 200));
  preset(R"({"name":"square","width":100,"height":100,"fit":"cover","format":"webp"})");
  preset(R"({"name":"boxed","width":100,"height":100,"fit":"contain","format":"png"})");
  preset(R"({"name":"inside","width":100,"height":100,"fit":"inside"})");
  // The source is 400×200, twice as wide as high. Cover and contain both fill the 100×100 box
  // exactly, while inside only scales down to fit: 400 to 100 makes 200 to 50. "inside" names no
  // format and stays JPEG like its source.
  struct Row {
    std::string name, type;
    int64_t w, h;
  } rows[] = {{"square", "image/webp", 100, 100}, {"boxed", "image/png", 100, 100}, {"inside", "image/jpeg", 100, 50}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto first = Do("GET", path + "?v=" + row.name);
    ASSERT_EQ(first.Status, 200) << first.Body;
    EXPECT_EQ(first.Header.Get("Content-Type"), row.type);
    // no-cache lets a client keep the image but makes it ask again before each use. That matters
    // because a changed preset alters the picture under the same URL.
    EXPECT_EQ(first.Header.Get("Cache-Control"), "public, no-cache");
    EXPECT_EQ(first.Header.Get("X-Content-Type-Options"), "nosniff");
    std::string etag = first.Header.Get("ETag");
    ASSERT_FALSE(etag.empty());
    pimage::Decoded d = pimage::Decode(first.Body);
    EXPECT_EQ(d.Image.Width, row.w);
    EXPECT_EQ(d.Image.Height, row.h);

    auto again = Do("GET", path + "?v=" + row.name);
    EXPECT_EQ(again.Body, first.Body);
    // Equal bytes alone could also come from a second rendering, so the number of recorded files
    // is checked too.
    ASSERT_EQ(cachedFiles(row.name).size(), 1u);
    // Range ends are inclusive, so 0-9 is ten bytes.
    auto ranged = Do("GET", path + "?v=" + row.name, "Range: bytes=0-9\r\n");
    EXPECT_EQ(ranged.Status, 206);
    EXPECT_EQ(ranged.Body, first.Body.substr(0, 10));
    auto notModified = Do("GET", path + "?v=" + row.name, "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(notModified.Status, 304);
    EXPECT_EQ(notModified.Header.Get("ETag"), etag);
  }

  // A changed preset renders anew under a new ETag and drops the old file.
  std::string oldFile = cachedFiles("square")[0].CachedName;
  // The old name and ETag have to be read before the PUT, which removes the cached file and its
  // row.
  std::string oldETag = Do("GET", path + "?v=square").Header.Get("ETag");
  auto put = Do("PUT", "/v1/image-variants/square", session + kJSON, R"({"width":50,"height":50,"format":"webp"})");
  ASSERT_EQ(put.Status, 200) << put.Body;
  // Three files are cached by now, one for each preset; a count of 1 shows that the change purged
  // just the one made with "square".
  EXPECT_EQ(json::Parse(put.Body).Find("purged_files")->AsNumber(), 1);
  auto changed = Do("GET", path + "?v=square");
  EXPECT_NE(changed.Header.Get("ETag"), oldETag);
  EXPECT_EQ(pimage::Decode(changed.Body).Image.Width, 50);
  // The stored file itself is gone, not merely its row.
  EXPECT_THROW(store()->Open(ctx, oldFile), platform::errors::Error);

  // The per-image view agrees.
  auto views = Do("GET", "/v1/media/" + std::to_string(id) + "/variants", session);
  ASSERT_EQ(views.Status, 200) << views.Body;
  json::Value list = json::Parse(views.Body);
  const json::Value* items = list.Find("items");
  // One entry for each of the three presets. "square" counts as generated again because the GET
  // after the PUT rendered it anew.
  ASSERT_EQ(items->AsArray().size(), 3u);
  for (const auto& item : items->AsArray()) EXPECT_TRUE(item.Find("generated")->AsBool());
}

TEST_P(MediaVariants, ParallelFirstRequestsRenderOnceAndHitsReachTheDatabaseAtStop) {
  auto [path, id] = upload("image/png", pimage::EncodePNG(pimage::testing::Solid(600, 600, 10, 20, 30, 200)));
  preset(R"({"name":"thumb","width":64})");
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 8; ++i) {
    // launch::async gives every request its own thread, so they can overlap. Each lambda holds its
    // own copy of the path.
    answers.push_back(std::async(std::launch::async, [&, p = path] { return Do("GET", p + "?v=thumb").Body; }));
  }
  std::string body = answers[0].get();
  for (size_t i = 1; i < answers.size(); ++i) EXPECT_EQ(answers[i].get(), body);
  ASSERT_EQ(cachedFiles("thumb").size(), 1u);

  // The request times are written out when the server stops, so it is stopped here, before the
  // database is read, and not left to TearDown.
  stop();
  int requested = 0;
  withDatabase([&](platform::sql::DB& db) {
    int64_t n = 0;
    // The eight requests share one cached file and therefore one row, so the count is 1 and not 8.
    db.QueryRow("SELECT COUNT(*) FROM image_variant_files WHERE last_requested_at IS NOT NULL")->Scan(n);
    requested = static_cast<int>(n);
  });
  EXPECT_EQ(requested, 1);
}

TEST_P(MediaVariants, PurgesRemoveFilesBeforeRows) {
  auto [path, id] = upload("image/jpeg", photo(120, 80));
  preset(R"({"name":"thumb","width":32})");
  ASSERT_EQ(Do("GET", path + "?v=thumb").Status, 200);
  // Taken before the purge, since afterwards no row is left to give the name.
  std::string cached = cachedFiles("thumb")[0].CachedName;
  auto stats = Do("GET", "/v1/image-variants/cache", session);
  ASSERT_EQ(stats.Status, 200) << stats.Body;
  EXPECT_EQ(json::Parse(stats.Body).Find("generated_files")->AsNumber(), 1);

  // With the scope "all" the purge covers everything, and the impossible image_id is expected to
  // make no difference.
  auto purge = Do("POST", "/v1/image-variants/cache/purge", session + kJSON, R"({"scope":"all","image_id":-4})");
  ASSERT_EQ(purge.Status, 200) << purge.Body;
  json::Value purged = json::Parse(purge.Body);
  EXPECT_EQ(purged.Find("scope")->AsString(), "all");
  EXPECT_EQ(purged.Find("purged_files")->AsNumber(), 1);
  EXPECT_GT(purged.Find("purged_bytes")->AsNumber(), 0);
  EXPECT_EQ(purged.Find("failed_files")->AsNumber(), 0);
  // Both halves are checked: the row here and the stored file next. A purge that dropped only rows
  // would leave a file nothing refers to.
  EXPECT_TRUE(cachedFiles("thumb").empty());
  EXPECT_THROW(store()->Open(ctx, cached), platform::errors::Error);
  // Rendered again on the next request.
  EXPECT_EQ(Do("GET", path + "?v=thumb").Status, 200);
  EXPECT_EQ(cachedFiles("thumb").size(), 1u);
}

TEST_P(MediaVariants, HostileRequestsAreRefusedWithoutHarm) {
  auto [path, id] = upload("image/png", pimage::EncodePNG(pimage::testing::Solid(8, 8, 1, 2, 3)));
  // The bare stored name, for example "abc.png" from "/static/uploadedImages/abc.png".
  std::string name = path.substr(std::string("/static/uploadedImages/").size());
  preset(R"({"name":"thumb","width":4})");
  struct Row {
    std::string target;
    int status;
  } rows[] = {
      {"/static/uploadedImages/../../kestrune.db", 404},
      {"/static/uploadedImages/..%2F..%2Fkestrune.db", 404},
      {"/static/uploadedImages/%2Fetc%2Fpasswd", 404},
      {"/static/uploadedImages//etc/passwd", 404},
      {"/static/uploadedImages/", 404},
      {"/static/uploadedImages", 404},
      {"/static/uploadedImages/a/../" + name, 200},
      {"/static/uploadedImages/" + name + "?width=300", 400},
      {"/static/uploadedImages/" + name + "?v=nope", 400},
  };
  // Paths leading out of the image folder get 404, whether the slashes are plain or encoded, while
  // "a/../" stays inside and resolves to the image. A size given in the query gets 400, as does a
  // preset that does not exist.
  for (const auto& row : rows) {
    auto resp = Do("GET", row.target);
    EXPECT_EQ(resp.Status, row.status) << row.target << ": " << resp.Body;
  }
  auto unknown = Do("GET", path + "?v=nope");
  EXPECT_EQ(unknown.Header.Get("Content-Type"), "application/json");
  // The body is compared as text, so the order of the keys counts as well; "detail" repeats the
  // name that was asked for.
  EXPECT_EQ(unknown.Body, R"({"status":400,"error":"unknown_variant","message":"Unknown variant","detail":"nope"})");

  // A tiny PNG declaring 30000×30000 pixels: refused from its header. It
  // cannot be uploaded (the upload reads its size too), so it is placed in
  // the storage and the library behind the server's back.
  std::istringstream bombBytes(pimage::testing::PNGHeader(30000, 30000));
  // Returns the name the bytes are stored under, which the inserted row's path must carry for the
  // route to connect the two.
  std::string bomb = store()->Put(ctx, "image/png", bombBytes);
  withDatabase([&](platform::sql::DB& db) {
    db.Exec(
        "INSERT INTO images (path, filename, size, content_type, width, height, sha256, uploaded_by_id, "
        "created_at, updated_at) VALUES (?, 'bomb.png', 33, 'image/png', 30000, 30000, '', 1, ?, ?)",
        {"/static/uploadedImages/" + bomb, platform::timeutil::Now(), platform::timeutil::Now()});
  });
  auto refused = Do("GET", "/static/uploadedImages/" + bomb + "?v=thumb");
  // 30000 × 30000 is 900,000,000 pixels, far above the limit of 4,000,000 set in SetUp.
  EXPECT_EQ(refused.Status, 413);
  EXPECT_EQ(refused.Body, "The source image is too large to generate this variant.\n");
  // The server still answers after the refusal.
  EXPECT_EQ(Do("GET", "/healthz").Status, 200);
}

TEST_P(MediaVariants, StoredNamesWithControlCharactersAreNotFound) {
  auto [path, id] = upload("image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  ASSERT_TRUE(path.ends_with(".svg")) << path;
  // The preset must exist, or the targets with "?v=thumb" could fail for an unknown variant and
  // prove nothing about the name.
  preset(R"({"name":"thumb","width":4})");
  EXPECT_EQ(Do("GET", path).Header.Get("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  // Cut at the NUL, the name would be the SVG, served as PNG without its
  // sandbox.
  for (std::string target : {path + "%00.png", path + "%00.png?v=thumb", path + "%01", path + "%0A", path + "%7F",
                             "/static/uploadedImages/%00" + path.substr(path.rfind('/') + 1)}) {
    // The targets cover a NUL inside, after and before the name, with and without a variant, and
    // control characters from %01 up to %7F.
    auto resp = Do("GET", target);
    EXPECT_EQ(resp.Status, 404) << target << ": " << resp.Body;
    EXPECT_EQ(resp.Body, "404 page not found\n") << target;
  }
}

// The S3 GETs of one stored object so far; 0 on local storage.
int objectReads(const std::unique_ptr<tests::testsupport::CountingRelay>& relay, const std::string& path) {
  // The relay counts by object name, so only the part after the last slash is passed on.
  return relay ? relay->Requests("GET", path.substr(path.rfind('/') + 1)) : 0;
}

TEST_P(MediaVariants, RangeListsAreMergedBoundedAndReadInOnePass) {
  // Noise, so the file stays larger than the 8,000 bytes the duplicates
  // below ask for together, and than the 64 KB a stream reads ahead.
  pimage::RGBA noise(256, 256);
  // A fixed seed gives the same picture on every run. The multiplication wraps at 32 bits, which
  // is well defined for an unsigned type.
  uint32_t state = 12345;
  for (size_t i = 0; i < noise.Pix.size(); ++i) {
    state = state * 1103515245 + 12345;
    // Every fourth byte is alpha and kept opaque. The others take the top eight bits of the state,
    // as the low bits of such a generator repeat after short periods.
    noise.Pix[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(state >> 24);
  }
  std::string bytes = pimage::EncodePNG(noise);
  auto [path, id] = upload("image/png", bytes);
  const int64_t size = static_cast<int64_t>(bytes.size());
  // 256 × 256 pixels with three random bytes each come to 196,608 bytes, exactly 3 × 65536. Noise
  // does not compress, so the PNG around it is larger.
  ASSERT_GT(size, 3 * 65536);
  // On S3 each answer checked by expectReads may cost one GET, however many ranges it has; on
  // local storage the relay is absent and both counts are 0.
  const int perRead = relay ? 1 : 0;
  auto expectReads = [&](int before, const std::string& what) {
    EXPECT_EQ(objectReads(relay, path) - before, perRead) << what;
  };

  std::string duplicates = "bytes=0-0";
  // Makes 8,000 copies of "0-0". Merged they would be a single byte, yet the expected answer is
  // the whole file with status 200 and no Content-Range.
  for (int i = 1; i < 8000; ++i) duplicates += ",0-0";
  int before = objectReads(relay, path);
  auto whole = Do("GET", path, "Range: " + duplicates + "\r\n");
  EXPECT_EQ(whole.Status, 200);
  EXPECT_EQ(whole.Body, bytes);
  EXPECT_EQ(whole.Header.Get("Content-Range"), "");
  expectReads(before, "8000 duplicates");

  // Overlapping and adjacent ranges, in any order, are one range.
  before = objectReads(relay, path);
  // In order these are 0-1, 1-4, 2-3 and 4-5: the second overlaps the first, the third lies within
  // it, and the last overlaps its end, which leaves 0-5, six bytes.
  auto merged = Do("GET", path, "Range: bytes=4-5,0-1,2-3,1-4\r\n");
  EXPECT_EQ(merged.Status, 206);
  EXPECT_EQ(merged.Header.Get("Content-Range"), "bytes 0-5/" + std::to_string(size));
  EXPECT_EQ(merged.Body, bytes.substr(0, 6));
  // A single range starts its own read where it begins.
  EXPECT_LE(objectReads(relay, path) - before, 2 * perRead);

  // Sixteen parts spread over the file, asked for backwards, are served
  // in the file's order from one read.
  const int64_t step = size / 16;
  // Range i is the single byte at i × step. With size above 196,608 the step is at least 12,288,
  // so no two ranges touch and none can be merged.
  auto at = [&](int i) { return std::to_string(i * step) + "-" + std::to_string(i * step); };
  std::string sixteen = "bytes=";
  for (int i = 15; i >= 0; --i) sixteen += at(i) + (i ? "," : "");
  before = objectReads(relay, path);
  auto parts = Do("GET", path, "Range: " + sixteen + "\r\n");
  ASSERT_EQ(parts.Status, 206);
  ASSERT_TRUE(parts.Header.Get("Content-Type").starts_with("multipart/byteranges; boundary="));
  size_t last = 0;
  for (int i = 0; i < 16; ++i) {
    std::string range = "Content-Range: bytes " + at(i) + "/" + std::to_string(size) + "\r\n";
    size_t found = parts.Body.find(range);
    ASSERT_NE(found, std::string::npos) << range;
    // Looking for the parts from 0 to 15 and never finding one before its predecessor shows they
    // are in file order, although they were asked for from 15 down to 0.
    EXPECT_GE(found, last) << range;
    // The part's byte follows its headers.
    size_t body = parts.Body.find("\r\n\r\n", found) + 4;
    EXPECT_EQ(parts.Body[body], bytes[static_cast<size_t>(i * step)]) << range;
    last = found;
  }
  expectReads(before, "sixteen parts");

  // A seventeenth is too many: the whole file.
  before = objectReads(relay, path);
  // The added range is open-ended and means the last byte. It lies well past 15 × step, so there
  // are still seventeen ranges after merging.
  auto many = Do("GET", path, "Range: " + sixteen + "," + std::to_string(size - 1) + "-\r\n");
  EXPECT_EQ(many.Status, 200);
  EXPECT_EQ(many.Body, bytes);
  expectReads(before, "seventeen parts");
}

// Runs every test of the fixture twice, once per storage; the "s3" half is skipped when no test
// bucket is configured.
INSTANTIATE_TEST_SUITE_P(Storage, MediaVariants, ::testing::Values("local", "s3"));

}  // namespace
}  // namespace kestrune
