// Image uploads through the server process, with the images on disk and in
// the S3 test bucket: each accepted format is stored stripped under a new
// name, refused uploads leave nothing behind, and records that an older
// version left without their file's metadata are filled in at the next
// start.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "internal/infrastructure/mailer/testsupport/mail_server.h"
#include "internal/infrastructure/persistence/database/database.h"
#include "internal/infrastructure/persistence/repositories/audit_event_repository.h"
#include "internal/infrastructure/persistence/repositories/image_repository.h"
#include "internal/infrastructure/storage/storage.h"
#include "internal/infrastructure/storage/testsupport/bucket.h"
#include "platform/crypto/crypto.h"
#include "platform/fsutil/fsutil.h"
#include "platform/http/testclient.h"
#include "platform/json/json.h"
#include "platform/random/random.h"
#include "platform/text/text.h"
#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace kestrune {
namespace {

namespace httptest = platform::http::testing;
namespace json = platform::json;
namespace audit = domain::audit;
namespace image = domain::image;
namespace repos = infrastructure::persistence::repositories;
using infrastructure::mailer::testsupport::MailServer;
using testsupport::Process;
using testsupport::ProcessOptions;
using Env = std::map<std::string, std::string>;
using namespace std::string_literals;

constexpr std::chrono::seconds kLimit{120};
const auto ctx = platform::context::Background();

std::string fixture(const std::string& name) {
  return platform::fsutil::ReadFile(testsupport::SourceDir() + "/internal/infrastructure/imaging/testdata/" + name);
}
bool has(std::string_view data, std::string_view part) { return data.find(part) != std::string_view::npos; }

// A production server on SQLite with its images on disk or in the bucket.
struct Server {
  testsupport::TempDir dir;
  int port = 0;  // bound by the server, read from its listening line
  Env env;
  std::unique_ptr<Process> proc;

  Server(const MailServer& mail, const std::optional<infrastructure::storage::S3Options>& s3) {
    env = {
        {"PORT", std::to_string(port)},
        {"ENVIRONMENT", "production"},
        {"PUBLIC_URL", "http://localhost:8080"},
        {"JWT_SECRET", "k3stRune-test-secret-0123456789abcdefXYZ"},
        {"SMTP_HOST", mail.host},
        {"SMTP_PORT", std::to_string(mail.starttlsPort)},
        {"SMTP_LOGIN", mail.user},
        {"SMTP_PASSWORD", mail.password},
        {"SMTP_SENDER", "Kestrune <cms@example.com>"},
        {"SSL_CERT_FILE", mail.ca},
        {"DB_FILE", dir.File("kestrune.db")},
        {"UPLOAD_DIR", dir.File("uploads")},
    };
    if (s3) {
      env.insert({{"STORAGE_DRIVER", "s3"},
                  {"S3_BUCKET", s3->Bucket},
                  {"S3_ENDPOINT", s3->Endpoint},
                  {"S3_ACCESS_KEY_ID", s3->AccessKeyID},
                  {"S3_SECRET_ACCESS_KEY", s3->SecretAccessKey},
                  {"S3_KEY_PREFIX", s3->KeyPrefix},
                  {"S3_PATH_STYLE", "true"}});
    }
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env.emplace("ASAN_OPTIONS", asan);
    Start();
  }

  void Start() {
    ProcessOptions o;
    o.env = env;
    o.cwd = dir.path();
    o.timeout = kLimit;
    proc = std::make_unique<Process>(KESTRUNE_BINARY, o);
    port = testsupport::ListeningPort(*proc);
    ASSERT_NE(port, 0) << proc->Stderr();
  }

  void Stop() {
    proc->Signal(SIGTERM);
    auto result = proc->Wait();
    EXPECT_EQ(result.status, 0) << result.err;
  }

  httptest::Response Do(std::string_view method, std::string_view target, const std::string& headers = {},
                        std::string_view body = {}) {
    return httptest::Do(port, method, target, headers, body);
  }

  // Works on the database file while the server runs (SQLite allows it).
  template <typename F>
  void WithDatabase(F&& f) {
    auto conn = infrastructure::persistence::database::Connect("sqlite", dir.File("kestrune.db"), std::nullopt);
    f(conn.DB);
    conn.DB.Close();
  }

  std::vector<audit::Event> Events() {
    std::vector<audit::Event> out;
    WithDatabase([&](platform::sql::DB& db) {
      auto page = repos::AuditEventRepository(db).List(ctx, audit::Filter{});
      out.assign(page.Items.rbegin(), page.Items.rend());
    });
    return out;
  }
  std::vector<image::Image> Images() {
    std::vector<image::Image> out;
    WithDatabase([&](platform::sql::DB& db) { out = repos::ImageRepository(db).List(ctx, {}); });
    return out;
  }

  // The owner, registered and (the mail flow has its own test) verified.
  std::string Session() {
    auto reg = Do("POST", "/v1/auth/register", "Content-Type: application/json\r\n",
                  R"({"username":"ada","password":"correct horse battery","email":"ada-)" + platform::random::Hex(4) +
                      R"(@example.com"})");
    EXPECT_EQ(reg.Status, 200) << reg.Body;
    WithDatabase([](platform::sql::DB& db) { db.Exec("UPDATE users SET is_verified = 1"); });
    for (const auto& line : reg.Header.Values("Set-Cookie")) {
      if (line.starts_with("jwt=")) return "Cookie: " + line.substr(0, line.find(';')) + "\r\n";
    }
    ADD_FAILURE() << "no session cookie";
    return "";
  }
};

std::string form(const std::string& filename, const std::string& type, const std::string& content,
                 const std::string& before = "") {
  std::string b =
      before + "--kestrune-form\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename + "\"\r\n";
  if (!type.empty()) b += "Content-Type: " + type + "\r\n";
  return b + "\r\n" + content + "\r\n--kestrune-form--\r\n";
}
const std::string kFormType = "Content-Type: multipart/form-data; boundary=kestrune-form\r\n";

class MediaUpload : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    mail = MailServer::FromEnv();
    if (!mail) GTEST_SKIP() << "no mail test server (scripts/test-services)";
    if (GetParam() == "s3") {
      s3 = infrastructure::storage::testsupport::TestBucket("process-");
      if (!s3) GTEST_SKIP() << "KESTRUNE_TEST_S3_ENDPOINT is not set";
    }
    server = std::make_unique<Server>(*mail, s3);
  }
  void TearDown() override {
    if (server) server->Stop();
  }

  std::shared_ptr<image::Storage> store() {
    if (s3) return infrastructure::storage::OpenS3Storage(*s3);
    return std::make_shared<infrastructure::storage::LocalStorage>(server->dir.File("uploads"));
  }
  std::string stored(const std::string& name) {
    image::Blob b = store()->Open(ctx, name);
    std::ostringstream out;
    out << b.Content->rdbuf();
    return out.str();
  }

  std::optional<MailServer> mail;
  std::optional<infrastructure::storage::S3Options> s3;
  std::unique_ptr<Server> server;
};

TEST_P(MediaUpload, StoresEachFormatStrippedUnderANewName) {
  const std::string session = server->Session();
  const std::string svg = "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\"/>";
  struct row {
    std::string file, type, content, ext;
    int width, height;
  };
  const row rows[] = {
      {"holiday.jpg", "image/jpeg", fixture("photo.jpeg"), ".jpeg", 64, 48},
      {"chart.png", "image/png", fixture("photo.png"), ".png", 32, 24},
      {"pic.webp", "image/webp", fixture("photo.webp"), ".webp", 40, 30},
      {"logo.svg", "image/svg+xml", svg, ".svg", 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.type);
    auto resp = server->Do("POST", "/v1/media/", session + kFormType, form(r.file, r.type, r.content));
    ASSERT_EQ(resp.Status, 201) << resp.Body;
    json::Value item = json::Parse(resp.Body);
    const std::string url = item.Find("url")->AsString();
    ASSERT_TRUE(url.starts_with("/static/uploadedImages/"));
    const std::string name = url.substr(23);
    EXPECT_EQ(name.size(), 36 + r.ext.size());
    EXPECT_TRUE(name.ends_with(r.ext)) << name;
    EXPECT_EQ(item.Find("filename")->AsString(), r.file);
    EXPECT_EQ(item.Find("content_type")->AsString(), r.type);
    EXPECT_EQ(item.Find("uploaded_by")->AsString(), "ada");
    EXPECT_EQ(item.Find("duplicate")->AsBool(), false);
    if (r.width) {
      EXPECT_EQ(item.Find("width")->AsNumber(), r.width);
    } else {
      EXPECT_TRUE(item.Find("width")->IsNull());
    }
    const std::string bytes = stored(name);
    EXPECT_EQ(item.Find("size")->AsNumber(), static_cast<double>(bytes.size()));
    EXPECT_EQ(item.Find("sha256")->AsString(), platform::crypto::Sha256Hex(bytes));
    if (r.type == "image/svg+xml") {
      EXPECT_EQ(bytes, r.content);
    } else {
      EXPECT_FALSE(has(bytes, "MAKERNOTE SECRET"));
      EXPECT_FALSE(has(bytes, "GPS"));
      EXPECT_TRUE(has(bytes, r.type == "image/png" ? "iCCP" : "KESTRUNE-TEST-ICC-PROFILE"));
      // The orientation entry is all that is left of the EXIF data.
      EXPECT_TRUE(has(bytes, "MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03"s));
    }
  }
  auto again =
      server->Do("POST", "/v1/media/", session + kFormType, form("again.jpg", "image/jpeg", fixture("photo.jpeg")));
  ASSERT_EQ(again.Status, 201);
  EXPECT_TRUE(json::Parse(again.Body).Find("duplicate")->AsBool());
  EXPECT_EQ(server->Images().size(), 5u);
}

TEST_P(MediaUpload, RefusesWithoutLeavingAnything) {
  const std::string session = server->Session();

  std::string tooLarge = fixture("photo.png");
  tooLarge.resize(10485761, '\0');
  struct row {
    const char* name;
    std::string body;
    int status;
    std::string answer;
    std::optional<std::string> reason;  // of the failed event, when one is recorded
  };
  const row rows[] = {
      {"gif", form("a.gif", "image/gif", "GIF89a\x01\0\x01\0\0\0\0;"s), 415,
       "the file must be a PNG, JPEG, WEBP, or SVG image\n", "The file must be a PNG, JPEG, WEBP or SVG image."},
      {"no part type", form("a.png", "", fixture("photo.png")), 415,
       "the file must be a PNG, JPEG, WEBP, or SVG image\n", "The file must be a PNG, JPEG, WEBP or SVG image."},
      {"png as jpeg", form("a.jpg", "image/jpeg", fixture("photo.png")), 400, "the image could not be read\n",
       "The image could not be read."},
      {"truncated", form("cut.jpg", "image/jpeg", fixture("photo.jpeg").substr(0, 200)), 400,
       "the image could not be read\n", "The image could not be read."},
      {"cut between segments", form("cut.jpg", "image/jpeg", fixture("photo.jpeg").substr(0, 4)), 400,
       "the image could not be read\n", "The image could not be read."},
      {"hostile svg",
       form("x.svg", "image/svg+xml", "<!DOCTYPE svg [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><svg>&x;</svg>"), 400,
       "the image could not be read\n", "The image could not be read."},
      {"file over 10 MiB", form("big.png", "image/png", tooLarge), 413, "the file exceeds the maximum upload size\n",
       "The file is too large to upload."},
      {"no file part",
       "--kestrune-form\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n--kestrune-form--\r\n", 400,
       "The request cannot be processed due to a mismatch in the format of the body.\n", std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    size_t before = server->Events().size();
    auto resp = server->Do("POST", "/v1/media/", session + kFormType, r.body);
    EXPECT_EQ(resp.Status, r.status);
    EXPECT_EQ(resp.Body, r.answer);
    auto events = server->Events();
    if (r.reason) {
      ASSERT_EQ(events.size(), before + 1);
      EXPECT_EQ(events.back().Action, "media.upload");
      EXPECT_EQ(events.back().Outcome, "failed");
      EXPECT_EQ(events.back().FailureReason, *r.reason);
    } else {
      EXPECT_EQ(events.size(), before);
    }
  }
  // A body declared over 11 MiB is refused at its first read, with no
  // event. The client stops sending early, so nothing it sent is left
  // unread when the server closes.
  {
    size_t before = server->Events().size();
    httptest::Conn conn(server->port);
    ASSERT_TRUE(conn.Send("POST /v1/media/ HTTP/1.1\r\nHost: localhost\r\n" + session + kFormType +
                          "Content-Length: 11534337\r\n\r\n" + form("a.png", "image/png", fixture("photo.png"))));
    conn.CloseWrite();
    auto resp = conn.Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Status, 413);
    EXPECT_EQ(resp->Body, "the file exceeds the maximum upload size\n");
    EXPECT_EQ(server->Events().size(), before);
  }
  auto json = server->Do("POST", "/v1/media/", session + "Content-Type: application/json\r\n", "{}");
  EXPECT_EQ(json.Status, 400);
  EXPECT_EQ(server->Do("POST", "/v1/media/", kFormType, form("a.png", "image/png", fixture("photo.png"))).Status, 401);

  EXPECT_TRUE(server->Images().empty());
  if (s3) {
    platform::s3::ClientOptions c;
    c.Endpoint = s3->Endpoint;
    c.PathStyle = true;
    c.Credentials = platform::s3::StaticCredentials(s3->AccessKeyID, s3->SecretAccessKey);
    EXPECT_TRUE(platform::s3::Client(c)
                    .ListObjectsV2(ctx, s3->Bucket, s3->KeyPrefix, "", 100, std::chrono::seconds(30))
                    .Objects.empty());
  } else {
    EXPECT_TRUE(std::filesystem::is_empty(server->dir.File("uploads")));
  }
}

TEST_P(MediaUpload, FillsMissingMetadataAtTheNextStart) {
  server->Stop();
  auto storage = store();
  std::istringstream jpegIn(fixture("photo.jpeg"));
  const std::string jpeg = storage->Put(ctx, "image/jpeg", jpegIn);
  std::istringstream svgIn("<svg/>");
  const std::string svg = storage->Put(ctx, "image/svg+xml", svgIn);
  uint32_t jpegID = 0, svgID = 0, gifID = 0;
  server->WithDatabase([&](platform::sql::DB& db) {
    repos::ImageRepository images(db);
    auto add = [&](const std::string& name) {
      image::Image img;
      img.Path = image::PublicPath(name);
      return images.Create(ctx, img).ID;
    };
    jpegID = add(jpeg);
    svgID = add(svg);
    gifID = add(platform::random::UUIDv4() + ".gif");
  });
  server->Start();
  if (s3) {
    EXPECT_TRUE(server->proc->WaitForStderr("image metadata backfill read 2 images from the bucket"))
        << server->proc->Stderr();
  } else {
    EXPECT_FALSE(has(server->proc->Stderr(), "image metadata backfill read"));
  }
  std::map<uint32_t, image::Image> byID;
  for (const auto& img : server->Images()) byID[img.ID] = img;
  EXPECT_EQ(byID[jpegID].Filename, jpeg);
  EXPECT_EQ(byID[jpegID].ContentType, "image/jpeg");
  EXPECT_EQ(byID[jpegID].Width, 64);
  EXPECT_EQ(byID[jpegID].SHA256, platform::crypto::Sha256Hex(fixture("photo.jpeg")));
  EXPECT_EQ(byID[svgID].ContentType, "image/svg+xml");
  EXPECT_EQ(byID[gifID].Filename, "");
}

// One user's uploads share one count of 120 a minute, whether they come
// through a session or an API key of the user; refusals for lack of the
// permission do not count.
TEST_P(MediaUpload, UploadsOfOneUserShareOneLimit) {
  if (GetParam() != "local") GTEST_SKIP() << "the limit does not depend on the storage";
  const std::string session = server->Session();
  auto created =
      server->Do("POST", "/v1/api-key/", session + "Content-Type: application/json\r\n", R"({"name":"cli"})");
  ASSERT_EQ(created.Status, 201) << created.Body;
  const std::string bearer = "Authorization: Bearer " + json::Parse(created.Body).Find("key")->AsString() + "\r\n";
  const std::string svg = form("dot.svg", "image/svg+xml", "<svg/>");
  for (int i = 1; i <= 120; ++i) {
    auto resp = server->Do("POST", "/v1/media/", (i % 2 ? session : bearer) + kFormType, svg);
    ASSERT_EQ(resp.Status, 201) << i << ": " << resp.Body;
  }
  for (const std::string& who : {session, bearer}) {
    auto refused = server->Do("POST", "/v1/media/", who + kFormType, svg);
    EXPECT_EQ(refused.Status, 429);
    EXPECT_EQ(refused.Body, "Too many requests. Please try again later.\n");
    EXPECT_FALSE(refused.Header.Get("Retry-After").empty());
  }
  EXPECT_EQ(server->Images().size(), 120u);
}

INSTANTIATE_TEST_SUITE_P(Drivers, MediaUpload, ::testing::Values("local", "s3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kestrune
