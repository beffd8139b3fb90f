#include "platform/s3/credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "platform/http/testclient.h"
#include "testsupport/testsupport.h"

namespace kestrune::platform::s3 {
namespace {

namespace http = platform::http;

using Env = std::map<std::string, std::string>;

CredentialChainOptions optionsWith(const Env& env) {
  CredentialChainOptions o;
  o.Getenv = [env](const char* name) -> std::string {
    auto it = env.find(name);
    return it == env.end() ? "" : it->second;
  };
  // Nothing listens there, so the instance service is found absent at once.
  o.InstanceMetadataEndpoint = "http://127.0.0.1:9";
  return o;
}

// Both metadata services, as the AWS documentation describes them.
struct metadataServer {
  std::mutex mu;
  std::vector<std::string> seen;  // "METHOD PATH token-header"
  std::string expiration = "2030-01-01T00:00:00Z";
  std::atomic<int> credentialFetches{0};
  http::testing::TestServer server{[this](http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard lock(mu);
      seen.push_back(r.Method + " " + r.Path + " " + r.Header.Get("X-aws-ec2-metadata-token") +
                     r.Header.Get("Authorization"));
    }
    if (r.Method == "PUT" && r.Path == "/latest/api/token") {
      if (r.Header.Get("X-aws-ec2-metadata-token-ttl-seconds").empty()) return w.WriteHeader(400);
      (void)w.Write("session-token");
      return;
    }
    bool tokenOK = r.Header.Get("X-aws-ec2-metadata-token") == "session-token";
    if (r.Path == "/latest/meta-data/iam/security-credentials/") {
      if (!tokenOK) return w.WriteHeader(401);
      (void)w.Write("web-role\n");
      return;
    }
    if (r.Path == "/latest/meta-data/iam/security-credentials/web-role" && tokenOK) {
      credentialFetches++;
      (void)w.Write(R"({"Code":"Success","AccessKeyId":"ASIAINSTANCE","SecretAccessKey":"instance-secret",)"
                    R"("Token":"instance-token","Expiration":")" +
                    expiration + "\"}");
      return;
    }
    if (r.Path == "/v2/credentials/abc" && r.Header.Get("Authorization") == "container-auth") {
      (void)w.Write(R"({"AccessKeyId":"ASIACONTAINER","SecretAccessKey":"c-secret","Token":"c-token"})");
      return;
    }
    w.WriteHeader(404);
  }};
  std::string base() { return "http://127.0.0.1:" + std::to_string(server.Port()); }
};

TEST(CredentialChain, TakesTheFirstSourceThatHasKeys) {
  testsupport::TempDir dir;
  dir.Write("credentials",
            "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = file-secret\n\n"
            "[deploy]\naws_access_key_id=AKIDDEPLOY\naws_secret_access_key=deploy-secret\naws_session_token=t\n");
  metadataServer meta;
  struct row {
    const char* name;
    Env env;
    const char* id;
    const char* token;
  };
  const row rows[] = {
      {"environment first",
       {{"AWS_ACCESS_KEY_ID", "AKIDENV"},
        {"AWS_SECRET_ACCESS_KEY", "s"},
        {"AWS_SESSION_TOKEN", "tok"},
        {"AWS_SHARED_CREDENTIALS_FILE", dir.File("credentials")}},
       "AKIDENV",
       "tok"},
      {"file, default profile", {{"AWS_SHARED_CREDENTIALS_FILE", dir.File("credentials")}}, "AKIDFILE", ""},
      {"file, named profile",
       {{"AWS_SHARED_CREDENTIALS_FILE", dir.File("credentials")}, {"AWS_PROFILE", "deploy"}},
       "AKIDDEPLOY",
       "t"},
      {"file under the home directory",
       {{"HOME", "/nonexistent"},
        {"AWS_PROFILE", "deploy"},
        {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/abc"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-auth"}},
       "ASIACONTAINER",
       "c-token"},
      {"instance metadata", {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", meta.base()}}, "ASIAINSTANCE", "instance-token"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    CredentialChainOptions o = optionsWith(r.env);
    o.ContainerEndpoint = meta.base();
    Credentials c = DefaultCredentialChain(o)->Retrieve(context::Background());
    EXPECT_EQ(c.AccessKeyID, r.id);
    EXPECT_EQ(c.SessionToken, r.token);
  }
  // The instance service was asked with its session token (IMDSv2).
  std::lock_guard lock(meta.mu);
  EXPECT_NE(std::find(meta.seen.begin(), meta.seen.end(),
                      "GET /latest/meta-data/iam/security-credentials/web-role session-token"),
            meta.seen.end());
}

TEST(CredentialChain, FetchesTemporaryKeysAgainShortlyBeforeTheyExpire) {
  metadataServer meta;
  meta.expiration = "2030-01-01T01:00:00Z";
  timeutil::Time now = timeutil::Time::FromCivil(2030, 1, 1, 0, 0, 0);
  CredentialChainOptions o = optionsWith({});
  o.InstanceMetadataEndpoint = meta.base();
  o.Now = [&now] { return now; };
  auto chain = DefaultCredentialChain(o);
  chain->Retrieve(context::Background());
  now = timeutil::Time::FromCivil(2030, 1, 1, 0, 54, 59);
  chain->Retrieve(context::Background());
  EXPECT_EQ(meta.credentialFetches.load(), 1);
  // Five minutes before the expiry the keys are fetched anew.
  now = timeutil::Time::FromCivil(2030, 1, 1, 0, 55, 0);
  chain->Retrieve(context::Background());
  EXPECT_EQ(meta.credentialFetches.load(), 2);
}

TEST(CredentialChain, RefusesWhatCannotBeUsed) {
  testsupport::TempDir dir;
  dir.Write("half", "[default]\naws_access_key_id = AKID\n");
  struct row {
    const char* name;
    Env env;
    const char* text;
  };
  const row rows[] = {
      {"nothing anywhere", {{"HOME", dir.path()}}, "no AWS credentials found"},
      {"key id without secret",
       {{"AWS_ACCESS_KEY_ID", "AKID"}},
       "no AWS credentials found; environment: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY must be set together"},
      {"profile without secret", {{"AWS_SHARED_CREDENTIALS_FILE", dir.File("half")}}, "lacks a key id or secret"},
      // The answer is a secret: plain HTTP only to a local address.
      {"remote container address",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://198.51.100.7/creds"}},
       "AWS_CONTAINER_CREDENTIALS_FULL_URI must be an https address or a local one"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    try {
      DefaultCredentialChain(optionsWith(r.env))->Retrieve(context::Background());
      ADD_FAILURE() << "no failure";
    } catch (const errors::Error& e) {
      EXPECT_TRUE(errors::Is(e, ErrNoCredentials));
      EXPECT_NE(e.Text().find(r.text), std::string::npos) << e.Text();
    }
  }
}

}  // namespace
}  // namespace kestrune::platform::s3
