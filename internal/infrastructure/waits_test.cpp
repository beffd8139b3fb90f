// Every primitive that waits (the disk, a peer, a program, the hashing
// pool, a lock held across either) says so before it waits: called where
// nothing may wait (sched::AtOnce) without BeforeWait having unwound the work
// first, it stops a debug or test run instead of stalling the thread that
// reads requests. Each row calls the narrowest function our code calls for
// that wait, set up as far as it can be without waiting, so that what stops
// the run is the primitive's own word and not a failure on the way.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/domain/update/update.h"
#include "internal/infrastructure/hashing/hashing.h"
#include "internal/infrastructure/persistence/database/backup.h"
#include "internal/infrastructure/storage/storage.h"
#include "internal/infrastructure/update/helper.h"
#include "internal/infrastructure/update/release.h"
#include "internal/infrastructure/update/stores.h"
#include "internal/infrastructure/usage/tracker.h"
#include "platform/context/context.h"
#include "platform/fetch/fetch.h"
#include "platform/fsutil/fsutil.h"
#include "platform/http/server.h"
#include "platform/http/workerpool.h"
#include "platform/httpclient/client.h"
#include "platform/s3/client.h"
#include "platform/s3/credentials.h"
#include "platform/sched/blocking.h"
#include "platform/smtp/smtp.h"
#include "platform/smtp/testsupport/scripted_server.h"
#include "platform/zip/zip.h"
#include "testsupport/testsupport.h"

namespace kestrune::infrastructure {
namespace {

namespace context = platform::context;
namespace fsutil = platform::fsutil;
namespace sched = platform::sched;

constexpr const char* kUnmarked = "a wait began under AtOnce without BeforeWait";

// A loopback port that refuses connections (bound, never listening), for
// as long as it lives: were a check missing, the call would fail at once
// instead of waiting for a peer, and the row would fail as not having died.
class RefusedPort {
 public:
  RefusedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("no loopback port");
    }
    port_ = ntohs(a.sin_port);
  }
  ~RefusedPort() { ::close(fd_); }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + hostPort() + "/"; }

 private:
  int fd_;
  int port_ = 0;
};

// The call, as a try on the thread that reads requests makes it.
void atOnce(const std::function<void()>& call) {
  sched::AtOnce nothingMayWait;
  call();
}

std::shared_ptr<platform::s3::Client> s3Client(const RefusedPort& port) {
  platform::s3::ClientOptions o;
  o.Endpoint = "http://" + port.hostPort();
  o.PathStyle = true;
  o.MaxAttempts = 1;
  o.Credentials = platform::s3::StaticCredentials("key id", "secret");
  return std::make_shared<platform::s3::Client>(o);
}

struct Row {
  std::string primitive;
  // Sets up what it needs, then calls the primitive under atOnce.
  std::function<void()> run;
};

std::vector<Row> rows() {
  const context::Context ctx = context::Background();
  return {
      // A wait marked as one, which every primitive below reuses.
      {"a marked wait", [] { atOnce([] { sched::Blocking waiting; }); }},
      {"a wait on a context", [ctx] { atOnce([&] { ctx.WaitFor(std::chrono::milliseconds(1)); }); }},

      // The disk.
      {"a file read",
       [] {
         testsupport::TempDir dir;
         fsutil::WriteFile(dir.File("f"), "x");
         atOnce([&] { fsutil::ReadFile(dir.File("f")); });
       }},
      {"a file written",
       [] {
         testsupport::TempDir dir;
         atOnce([&] { fsutil::WriteFile(dir.File("f"), "x"); });
       }},
      {"a file written and synced",
       [] {
         testsupport::TempDir dir;
         atOnce([&] { fsutil::WriteFileAtomic(dir.File("f"), "x"); });
       }},
      {"a file replaced without following links",
       [] {
         testsupport::TempDir dir;
         atOnce([&] { fsutil::ReplaceFileNoFollow(dir.File("f"), "x", 0600); });
       }},
      {"a directory made",
       [] {
         testsupport::TempDir dir;
         atOnce([&] { fsutil::MkdirAll(dir.File("a/b")); });
       }},
      {"a file renamed",
       [] {
         testsupport::TempDir dir;
         fsutil::WriteFile(dir.File("f"), "x");
         atOnce([&] { fsutil::Rename(dir.File("f"), dir.File("g")); });
       }},
      {"a file removed",
       [] {
         testsupport::TempDir dir;
         fsutil::WriteFile(dir.File("f"), "x");
         atOnce([&] { fsutil::Remove(dir.File("f")); });
       }},
      {"a file looked for",
       [] {
         testsupport::TempDir dir;
         atOnce([&] { fsutil::Exists(dir.path()); });
       }},
      {"a file's digest",
       [] {
         testsupport::TempDir dir;
         fsutil::WriteFile(dir.File("f"), "x");
         atOnce([&] { domain::update::FileSHA256(dir.File("f")); });
       }},
      {"an archive begun",
       [] {
         testsupport::TempDir dir;
         atOnce([&] { platform::zip::Writer w(dir.path()); });
       }},
      {"an archive finished",
       [] {
         testsupport::TempDir dir;
         platform::zip::Writer w(dir.path());
         w.Add("a", "x");
         atOnce([&] { w.Finish(); });
       }},
      {"an archive read",
       [] {
         testsupport::TempDir dir;
         platform::zip::Writer w(dir.path());
         w.Add("a", "x");
         platform::zip::File f = w.Finish();
         char buf[16];
         atOnce([&] { f.Read(buf, sizeof buf); });
       }},
      {"an update store read",
       [ctx] {
         testsupport::TempDir dir;
         update::JSONRunningInfoStore store(dir.File("running.json"));
         atOnce([&] { store.Read(ctx); });
       }},
      {"a database backup",
       [ctx] {
         testsupport::TempDir dir;
         persistence::database::SQLiteBackup backup(platform::sql::DB(), dir.path(),
                                                    [] { return platform::timeutil::Now(); });
         atOnce([&] { backup.Backup(ctx); });
       }},

      // Images on the disk.
      {"an image stored",
       [ctx] {
         testsupport::TempDir dir;
         storage::LocalStorage files(dir.path());
         std::istringstream content("x");
         atOnce([&] { files.Put(ctx, "image/png", content); });
       }},
      {"a stored image opened",
       [ctx] {
         testsupport::TempDir dir;
         storage::LocalStorage files(dir.path());
         std::istringstream content("x");
         const std::string name = files.Put(ctx, "image/png", content);
         atOnce([&] { files.Open(ctx, name); });
       }},
      {"a stored image read",
       [ctx] {
         testsupport::TempDir dir;
         storage::LocalStorage files(dir.path());
         std::istringstream content("x");
         auto blob = files.Open(ctx, files.Put(ctx, "image/png", content));
         atOnce([&] { blob.Content->get(); });
       }},
      {"a stored image replaced",
       [ctx] {
         testsupport::TempDir dir;
         storage::LocalStorage files(dir.path());
         std::istringstream content("x");
         const std::string name = files.Put(ctx, "image/png", content);
         atOnce([&] { files.Replace(ctx, name, content); });
       }},
      {"a stored image deleted",
       [ctx] {
         testsupport::TempDir dir;
         storage::LocalStorage files(dir.path());
         std::istringstream content("x");
         const std::string name = files.Put(ctx, "image/png", content);
         atOnce([&] { files.Delete(ctx, name); });
       }},

      // Peers: outgoing HTTP, S3, SMTP (its name lookup included).
      {"an outgoing HTTP request",
       [ctx] {
         RefusedPort port;
         platform::httpclient::Client client({});
         platform::httpclient::Request r;
         r.URL = port.url();
         atOnce([&] { client.Do(ctx, r); });
       }},
      {"an outgoing fetch",
       [ctx] {
         RefusedPort port;
         platform::fetch::StringSink sink(1024, platform::errors::New("too large"));
         atOnce([&] { platform::fetch::Get(ctx, port.url(), {}, sink); });
       }},
      {"an S3 request",
       [ctx] {
         RefusedPort port;
         auto client = s3Client(port);
         atOnce([&] { client->HeadBucket(ctx, "bucket", std::chrono::milliseconds(1000)); });
       }},
      {"an image opened from S3",
       [ctx] {
         RefusedPort port;
         storage::S3Storage files(s3Client(port), "bucket", "");
         atOnce([&] { files.Open(ctx, "a.png"); });
       }},
      {"S3 keys from the chain, held across their refresh",
       [ctx] {
         platform::s3::CredentialChainOptions o;
         o.Getenv = [](const char* name) -> std::string {
           const std::string n = name;
           return n == "AWS_ACCESS_KEY_ID" || n == "AWS_SECRET_ACCESS_KEY" ? "set" : "";
         };
         auto chain = platform::s3::DefaultCredentialChain(o);
         atOnce([&] { chain->Retrieve(ctx); });
       }},
      {"a mail server dialled",
       [] {
         RefusedPort port;
         atOnce([&] {
           platform::smtp::Client::Dial(port.hostPort(), std::chrono::seconds(1), std::chrono::seconds(1), std::nullopt,
                                        "localhost");
         });
       }},
      {"a command to a mail server",
       [] {
         platform::smtp::testsupport::ScriptedServer server("127.0.0.1", {});
         auto client =
             platform::smtp::Client::Dial("127.0.0.1:" + std::to_string(server.Port()), std::chrono::seconds(5),
                                          std::chrono::seconds(5), std::nullopt, "localhost");
         atOnce([&] { client->Hello("localhost"); });
       }},

      // Work on threads of its own, programs, pauses.
      {"a password hashed", [ctx] { atOnce([&] { hashing::BcryptHasher().Hash(ctx, "secret"); }); }},
      {"a password compared",
       [ctx] {
         // Not even a hash: the check comes before anything is looked at.
         atOnce([&] { hashing::BcryptHasher().Compare(ctx, "not a hash", "secret"); });
       }},
      {"a program asked its version",
       [ctx] { atOnce([&] { update::ExecStagedBinaryRunner().Version(ctx, "/bin/true"); }); }},
      {"a service asked through systemctl",
       [ctx] { atOnce([&] { update::SystemctlControl("none.service").Status(ctx); }); }},
      {"a pause of the update helper",
       [] { atOnce([] { update::SystemClock().Sleep(std::chrono::milliseconds(1)); }); }},
      {"usage written, one flush at a time",
       [ctx] {
         usage::Tracker tracker(nullptr);
         atOnce([&] { tracker.Flush(ctx); });
       }},
      {"a worker pool stopped",
       [] {
         platform::http::WorkerPool pool(1, 1);
         atOnce([&] { pool.Stop(std::chrono::seconds(1)); });
       }},
      {"a server shut down",
       [] {
         platform::http::Server server("127.0.0.1:", [](auto&, auto&) {});
         server.Listen();
         atOnce([&] { server.Shutdown(std::chrono::seconds(1)); });
       }},
      {"a server closed",
       [] {
         platform::http::Server server("127.0.0.1:", [](auto&, auto&) {});
         server.Listen();
         atOnce([&] { server.Close(); });
       }},
  };
}

TEST(Waits, EachPrimitiveCalledWhereNothingMayWaitStopsTheRun) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled out of release builds";
#endif
  // The rows start threads (servers, pools): each dies in a process of its
  // own, started afresh, which ends there without cleaning up: its files go
  // where this process removes them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::TempDir left;
  testsupport::ScopedEnv tmp({{"TMPDIR", left.path()}});
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.primitive);
    EXPECT_DEATH(row.run(), kUnmarked);
  }
}

// Where a primitive is told of first, it unwinds instead, and nothing stops.
TEST(Waits, BeforeWaitUnwindsInsteadOfWaiting) {
  testsupport::TempDir dir;
  sched::AtOnce nothingMayWait;
  EXPECT_THROW(
      {
        sched::BeforeWait();
        fsutil::ReadFile(dir.File("never read"));
      },
      sched::WouldWait);
  EXPECT_TRUE(nothingMayWait.Yielded());
}

}  // namespace
}  // namespace kestrune::infrastructure
