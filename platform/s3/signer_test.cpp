#include "platform/s3/signer.h"

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "platform/json/json.h"
#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace kestrune::platform::s3 {
namespace {

namespace json = platform::json;

// The S3 examples of the AWS documentation on signing with headers: bucket
// "examplebucket", these keys, 24 May 2013 at midnight.
const Credentials kDocKeys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "", std::nullopt};
constexpr std::string_view kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct docCase {
  const char* name;
  SignableRequest request;
  const char* canonical;
  const char* signature;
};

TEST(Sign, MatchesTheS3DocumentationExamples) {
  const timeutil::Time at = timeutil::Time::FromCivil(2013, 5, 24);
  const docCase cases[] = {
      {"ranged get",
       {"GET",
        "/test.txt",
        {},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", std::string(kEmpty)}},
        ""},
       "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
       "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
       "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"sub-resource without a value",
       {"GET",
        "/",
        {{"lifecycle", ""}},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-content-sha256", std::string(kEmpty)}},
        ""},
       "GET\n/\nlifecycle=\nhost:examplebucket.s3.amazonaws.com\n"
       "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
       "x-amz-date:20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\n"
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"query in sorted order",
       {"GET",
        "/",
        {{"prefix", "J"}, {"max-keys", "2"}},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-content-sha256", std::string(kEmpty)}},
        ""},
       "GET\n/\nmax-keys=2&prefix=J\nhost:examplebucket.s3.amazonaws.com\n"
       "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
       "x-amz-date:20130524T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\n"
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const docCase& c : cases) {
    SCOPED_TRACE(c.name);
    Signed s = Sign(c.request, kDocKeys, SigningOptions{"us-east-1", "s3", false}, at);
    EXPECT_EQ(s.CanonicalRequest, c.canonical);
    EXPECT_EQ(s.Signature, c.signature);
    EXPECT_EQ(s.Authorization,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=" +
                  s.SignedHeaders + ", Signature=" + c.signature);
  }
}

TEST(Sign, AddsTheSessionTokenAndReplacesAGivenDate) {
  Credentials keys = kDocKeys;
  keys.SessionToken = "token/with+chars";
  SignableRequest r{"GET", "/", {}, {{"host", "h"}, {"X-Amz-Date", "19990101T000000Z"}, {"User-Agent", "x"}}, ""};
  Signed s = Sign(r, keys, SigningOptions{"eu-west-1", "s3", false}, timeutil::Time::FromCivil(2024, 2, 29, 13, 5, 9));
  EXPECT_EQ(s.SignedHeaders, "host;x-amz-date;x-amz-security-token");
  ASSERT_EQ(s.Added.size(), 3u);
  EXPECT_EQ(s.Added[0], (std::pair<std::string, std::string>{"x-amz-date", "20240229T130509Z"}));
  EXPECT_EQ(s.Added[1], (std::pair<std::string, std::string>{"x-amz-security-token", "token/with+chars"}));
  EXPECT_EQ(s.Added[2].first, "authorization");
}

TEST(URIEncode, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(URIEncode("a b/c~d_e.f-g*h+é", true), "a%20b/c~d_e.f-g%2Ah%2B%C3%A9");
  EXPECT_EQ(URIEncode("a/b", false), "a%2Fb");
}

// The reference signer and the published test suite come from npm
// (tools/s3, installed by scripts/install-deps).
std::string runNode(const std::string& mode, const std::string& input) {
  testsupport::ProcessOptions o;
  o.args = {"sign.js", mode};
  o.cwd = testsupport::SourceDir() + "/tools/s3";
  o.input = input;
  o.timeout = std::chrono::seconds(60);
  testsupport::Process p("/usr/bin/node", o);
  testsupport::ProcessResult r = p.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

SignableRequest fromJSON(const json::Value& v, Credentials& keys, SigningOptions& options, timeutil::Time& at) {
  SignableRequest r;
  r.Method = v.Find("method")->AsString();
  r.Path = v.Find("path")->AsString();
  for (const auto& p : v.Find("query")->AsArray())
    r.Query.emplace_back(p.AsArray()[0].AsString(), p.AsArray()[1].AsString());
  for (const auto& p : v.Find("headers")->AsArray()) {
    r.Headers.emplace_back(p.AsArray()[0].AsString(), p.AsArray()[1].AsString());
  }
  const json::Value* body = v.Find("body");
  r.PayloadHash = crypto::Sha256Hex(body && body->IsString() ? body->AsString() : "");
  const json::Value& c = *v.Find("credentials");
  keys = Credentials{c.Find("accessKeyId")->AsString(), c.Find("secretAccessKey")->AsString(),
                     c.Find("sessionToken") ? c.Find("sessionToken")->AsString() : "", std::nullopt};
  options = SigningOptions{v.Find("region")->AsString(), v.Find("service")->AsString(), v.Find("escapePath")->AsBool()};
  at = *timeutil::ParseRFC3339(v.Find("date")->AsString());
  return r;
}

TEST(Sign, MatchesThePublishedSignatureV4TestSuite) {
  json::Value suite = json::Parse(runNode("suite", ""));
  ASSERT_GT(suite.AsArray().size(), 20u);
  for (const json::Value& v : suite.AsArray()) {
    SCOPED_TRACE(v.Find("name")->AsString());
    Credentials keys;
    SigningOptions options;
    timeutil::Time at;
    SignableRequest r = fromJSON(v, keys, options, at);
    EXPECT_EQ(Sign(r, keys, options, at).Authorization, v.Find("authorization")->AsString());
  }
}

TEST(Sign, AgreesWithTheAWSSDKSignerOnS3Requests) {
  // Requests as the client sends them: odd keys, sorted and repeated query
  // names, a session token, folded header values, a body.
  const char* requests = R"([
    {"name": "put", "method": "PUT", "path": "/bucket/photos/a%20b%2Bc%3D%C3%A9.jpeg", "query": [],
     "headers": [["host", "127.0.0.1:9000"], ["content-type", "image/jpeg"],
                 ["x-amz-content-sha256", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"]],
     "body": "hello", "region": "us-east-1", "service": "s3", "escapePath": false,
     "credentials": {"accessKeyId": "AKID", "secretAccessKey": "secret/key+1"}, "date": "2026-01-02T03:04:05Z"},
    {"name": "list", "method": "GET", "path": "/", "query": [["list-type", "2"], ["prefix", "uploads/é x"],
      ["continuation-token", "1/2+3=="], ["max-keys", "1000"]],
     "headers": [["host", "bucket.s3.eu-central-1.amazonaws.com"],
                 ["x-amz-content-sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"]],
     "body": null, "region": "eu-central-1", "service": "s3", "escapePath": false,
     "credentials": {"accessKeyId": "ASIAX", "secretAccessKey": "s", "sessionToken": "IQoJb3JpZ2luX2Vj//token=="},
     "date": "2026-06-30T23:59:59Z"},
    {"name": "ranged get", "method": "GET", "path": "/b/k", "query": [],
     "headers": [["host", "localhost:4569"], ["range", "bytes=10-"], ["x-custom", "  a   b  "],
                 ["x-amz-content-sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"]],
     "body": null, "region": "us-east-1", "service": "s3", "escapePath": false,
     "credentials": {"accessKeyId": "AKID", "secretAccessKey": "secret"}, "date": "2026-12-19T10:00:00Z"}
  ])";
  json::Value inputs = json::Parse(requests);
  json::Value reference = json::Parse(runNode("sign", requests));
  ASSERT_EQ(reference.AsArray().size(), inputs.AsArray().size());
  for (size_t i = 0; i < inputs.AsArray().size(); ++i) {
    const json::Value& v = inputs.AsArray()[i];
    SCOPED_TRACE(v.Find("name")->AsString());
    Credentials keys;
    SigningOptions options;
    timeutil::Time at;
    SignableRequest r = fromJSON(v, keys, options, at);
    Signed s = Sign(r, keys, options, at);
    EXPECT_EQ(s.Authorization, reference.AsArray()[i].Find("authorization")->AsString());
  }
}

}  // namespace
}  // namespace kestrune::platform::s3
