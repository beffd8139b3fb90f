/*
 * Checks content serving both over a real connection and directly. Tests of conditions, ranges and
 * the file tree start a TestServer and compare status, headers and body, while the tests of
 * merging and read order call ServeContent with a ResponseRecorder and a RecordingContent, which
 * logs where each read began. Most share the same 20 bytes and the same modification time, so
 * expected ranges and dates can be worked out by hand.
 */
#include "platform/http/content.h"

#include <gtest/gtest.h>

#include "testsupport/http_client.h"

namespace kestrune::platform::http {
namespace {

using testing::Do;
using testing::TestServer;

// Each digit stands at its own offset and 'a' is at 10, which makes the expected slices easy to
// read off.
const std::string kData = "0123456789abcdefghij";  // 20 bytes
// The extra quarter second shows that formatting and comparing drop fractions: kLastModified, the
// same time in whole seconds, must still count as unmodified.
const ModTime kModTime = ModTime(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(250);
const std::string kLastModified = "Tue, 14 Nov 2023 22:13:20 GMT";

// Builds a handler that sets its headers before calling ServeContent, as the conditions require.
// Cache-Control is there so that the range test can see it removed from errors. This function
// hides the interface of the same name, which is why the class below is derived from
// http::Content.
Handler Content(std::string etag = "") {
  return [etag](ResponseWriter& w, Request& r) {
    if (!etag.empty()) w.Header().Set("Etag", etag);
    w.Header().Set("Cache-Control", "public, max-age=60");
    // The path doubles as the name, so "/a.txt" gets its type from ".txt"; "/nodate.txt" is the
    // one path served without a modification time.
    ServeContent(w, r, r.Path, r.Path == "/nodate.txt" ? ModTime{} : kModTime, kData);
  };
}

TEST(HTTPTime, FormatsAndParsesTheThreeForms) {
  EXPECT_EQ(FormatHTTPTime(kModTime), kLastModified);
  for (std::string s :
       {kLastModified, std::string("Tuesday, 14-Nov-23 22:13:20 GMT"), std::string("Tue Nov 14 22:13:20 2023")}) {
    auto t = ParseHTTPTime(s);
    // Stops here on failure, since the next line dereferences t.
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(), 1700000000) << s;
  }
  EXPECT_FALSE(ParseHTTPTime("yesterday"));
  // One character too many must make the whole date invalid.
  EXPECT_FALSE(ParseHTTPTime(kLastModified + "x"));
}

TEST(ServeContent, ConditionalRequests) {
  TestServer srv(Content("\"v1\""));
  struct Case {
    std::string name, method, headers;
    int status;
    std::string body;
  };
  // The dates sit on either side of the boundary: 22:13:19 is one second before the modification
  // time and 22:13:20 is equal to it in whole seconds. Where two headers are sent, the entity tag
  // must decide alone.
  std::vector<Case> cases = {
      {"plain", "GET", "", 200, kData},
      {"not modified since", "GET", "If-Modified-Since: " + kLastModified + "\r\n", 304, ""},
      {"modified since", "GET", "If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n", 200, kData},
      {"bad date ignored", "GET", "If-Modified-Since: soon\r\n", 200, kData},
      {"if-none-match hit", "GET", "If-None-Match: \"x\", W/\"v1\"\r\n", 304, ""},
      {"if-none-match star", "GET", "If-None-Match: *\r\n", 304, ""},
      {"if-none-match miss", "GET", "If-None-Match: \"v2\"\r\n", 200, kData},
      {"if-none-match beats the date", "GET", "If-None-Match: \"v2\"\r\nIf-Modified-Since: " + kLastModified + "\r\n",
       200, kData},
      {"if-none-match hit on POST", "POST", "If-None-Match: \"v1\"\r\n", 412, ""},
      {"if-match miss", "GET", "If-Match: \"v2\"\r\n", 412, ""},
      {"if-match weak never matches", "GET", "If-Match: W/\"v1\"\r\n", 412, ""},
      {"if-match hit", "GET", "If-Match: \"v1\"\r\n", 200, kData},
      {"unmodified since earlier", "GET", "If-Unmodified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n", 412, ""},
      {"unmodified since then", "GET", "If-Unmodified-Since: " + kLastModified + "\r\n", 200, kData},
  };
  for (const auto& c : cases) {
    auto resp = Do(srv.Port(), c.method, "/a.txt", c.headers);
    EXPECT_EQ(resp.Status, c.status) << c.name;
    EXPECT_EQ(resp.Body, c.body) << c.name;
    if (c.status == 304) {
      EXPECT_EQ(resp.Header.Get("Content-Type"), "") << c.name;
      EXPECT_EQ(resp.Header.Get("Etag"), "\"v1\"") << c.name;
      EXPECT_EQ(resp.Header.Get("Last-Modified"), "") << c.name;  // the entity tag is enough
    }
  }
  // A request without conditions shows the headers that the loop above does not check.
  auto plain = Do(srv.Port(), "GET", "/a.txt");
  EXPECT_EQ(plain.Header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(plain.Header.Get("Last-Modified"), kLastModified);
  EXPECT_EQ(plain.Header.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(plain.Header.Get("Content-Length"), "20");
  auto head = Do(srv.Port(), "HEAD", "/a.txt");
  EXPECT_EQ(head.Status, 200);
  // HEAD must announce the length of the body that it leaves out.
  EXPECT_EQ(head.Header.Get("Content-Length"), "20");
  EXPECT_EQ(head.Body, "");
  // Without a modification time there is no Last-Modified and no date test.
  auto nodate = Do(srv.Port(), "GET", "/nodate.txt", "If-Modified-Since: " + kLastModified + "\r\n");
  EXPECT_EQ(nodate.Status, 200);
  EXPECT_EQ(nodate.Header.Get("Last-Modified"), "");
}

TEST(ServeContent, ByteRanges) {
  TestServer srv(Content("\"v1\""));
  struct Case {
    std::string name, headers;
    int status;
    std::string body, content_range;
  };
  // Positions are inclusive and the last byte is 19. So -3 means 17 to 19, 18-100 is cut to two
  // bytes, and 20-30 starts just past the end. Two times 0-15 adds up to 32 bytes, more than the
  // 20 there are, and gives a plain 200. A stale If-Range also falls back to 200 with everything,
  // never to an error.
  std::vector<Case> cases = {
      {"first bytes", "Range: bytes=0-3\r\n", 206, "0123", "bytes 0-3/20"},
      {"open end", "Range: bytes=15-\r\n", 206, "fghij", "bytes 15-19/20"},
      {"suffix", "Range: bytes=-3\r\n", 206, "hij", "bytes 17-19/20"},
      {"end past the size", "Range: bytes=18-100\r\n", 206, "ij", "bytes 18-19/20"},
      {"suffix longer than the content", "Range: bytes=-50\r\n", 206, kData, "bytes 0-19/20"},
      {"no overlap", "Range: bytes=20-30\r\n", 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"empty suffix", "Range: bytes=-0\r\n", 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"malformed", "Range: bytes=a-b\r\n", 416, "invalid range\n", ""},
      {"reversed", "Range: bytes=5-2\r\n", 416, "invalid range\n", ""},
      {"other unit", "Range: lines=1-2\r\n", 416, "invalid range\n", ""},
      {"ranges larger than the content", "Range: bytes=0-15,0-15\r\n", 200, kData, ""},
      {"if-range with the entity tag", "Range: bytes=0-1\r\nIf-Range: \"v1\"\r\n", 206, "01", "bytes 0-1/20"},
      {"if-range stale tag", "Range: bytes=0-1\r\nIf-Range: \"v0\"\r\n", 200, kData, ""},
      {"if-range with the date", "Range: bytes=0-1\r\nIf-Range: " + kLastModified + "\r\n", 206, "01", "bytes 0-1/20"},
      {"if-range other date", "Range: bytes=0-1\r\nIf-Range: Tue, 14 Nov 2023 22:00:00 GMT\r\n", 200, kData, ""},
  };
  for (const auto& c : cases) {
    auto resp = Do(srv.Port(), "GET", "/a.txt", c.headers);
    EXPECT_EQ(resp.Status, c.status) << c.name;
    EXPECT_EQ(resp.Body, c.body) << c.name;
    // An empty expectation also checks that the header is absent, as for malformed ranges and
    // whole answers.
    EXPECT_EQ(resp.Header.Get("Content-Range"), c.content_range) << c.name;
    if (c.status == 416) {
      // An error answer is not cached or validated like the content.
      EXPECT_EQ(resp.Header.Get("Cache-Control"), "") << c.name;
      EXPECT_EQ(resp.Header.Get("Last-Modified"), "") << c.name;
      EXPECT_EQ(resp.Header.Get("Etag"), "") << c.name;
    }
  }
}

TEST(ServeContent, MultipleRangesAsMultipart) {
  TestServer srv(Content());
  // The space after the comma is deliberate input: the parser has to trim it.
  auto resp = Do(srv.Port(), "GET", "/a.txt", "Range: bytes=0-1, 10-12\r\n");
  ASSERT_EQ(resp.Status, 206);
  std::string type = resp.Header.Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The boundary is random, so it is taken from the answer and used to build the expected body.
  std::string b = type.substr(prefix.size());
  std::string want =
      "--" + b + "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01\r\n--" + b +
      "\r\nContent-Range: bytes 10-12/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nabc\r\n--" + b + "--\r\n";
  // Compares every byte, including the line breaks around the boundaries, and the next check ties
  // the announced length to the same text.
  EXPECT_EQ(resp.Body, want);
  EXPECT_EQ(resp.Header.Get("Content-Length"), std::to_string(want.size()));
}

// The bytes being served, recording where each read began and how much it
// got.
class RecordingContent final : public http::Content {
 public:
  // bytes_ views data_, so data_ must be declared first, as members are initialised in declaration
  // order. A copy of this object would still view the original's string.
  explicit RecordingContent(std::string data) : data_(std::move(data)), bytes_(data_) {}
  int64_t Size() override { return bytes_.Size(); }
  size_t ReadAt(char* p, size_t n, int64_t offset) override {
    size_t got = bytes_.ReadAt(p, n, offset);
    // A read that returns nothing is recorded too, with a count of 0.
    reads.push_back({offset, static_cast<int64_t>(got)});
    return got;
  }
  // Pairs of offset and bytes received, in the order of the calls.
  std::vector<std::pair<int64_t, int64_t>> reads;

 private:
  std::string data_;
  BytesContent bytes_;
};

TEST(ServeContent, RangeListsAreMergedAndBoundedBeforeAnyRead) {
  // Builds "0-0,1-1" and so on up to "15-15": sixteen ranges that touch but never overlap.
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += (i ? "," : "") + std::to_string(i) + "-" + std::to_string(i);
  // n times the first byte: fewer bytes together than the content holds,
  // so only the number of overlaps tells the answers apart.
  auto repeated = [](int n) {
    std::string out = "0-0";
    for (int i = 1; i < n; ++i) out += ",0-0";
    return out;
  };
  struct Case {
    std::string name, ranges;
    int status;
    std::string contentRange;  // of a single range
    int parts;                 // of a multipart answer
  };
  // repeated(17) has sixteen ranges that overlap an earlier one, the most allowed, and
  // repeated(18) has one too many, though its 18 bytes still fit in 20. In "contained", 4-5
  // disappears into 2-9 while -1 is byte 19, which leaves two parts. Three times 0-9 is 30 bytes,
  // over the size.
  std::vector<Case> cases = {
      {"overlapping", "0-5,3-8", 206, "bytes 0-8/20", 0},
      {"adjacent, out of order", "4-7,0-3", 206, "bytes 0-7/20", 0},
      {"contained", "2-9,4-5,-1", 206, "", 2},
      {"sixteen adjacent", sixteen, 206, "bytes 0-15/20", 0},
      {"sixteen overlaps", repeated(17), 206, "bytes 0-0/20", 0},
      {"seventeen overlaps", repeated(18), 200, "", 0},
      {"together more than the content", "0-9,0-9,0-9", 200, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.Method = "GET";
    r.Header.Set("Range", "bytes=" + c.ranges);
    ResponseRecorder w;
    RecordingContent content(kData);
    // The name has a known extension, so nothing is read to guess the type and the log holds body
    // reads alone.
    ServeContent(w, r, "a.txt", kModTime, content);
    EXPECT_EQ(w.Code(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(w.Body(), kData);
    }
    if (!c.contentRange.empty()) {
      EXPECT_EQ(w.Header().Get("Content-Range"), c.contentRange);
    }
    if (c.parts) {
      size_t found = 0;
      // Stepping at by one after each hit keeps find from returning the same place again.
      for (size_t at = 0; (at = w.Body().find("Content-Range: ", at)) != std::string::npos; ++at) ++found;
      EXPECT_EQ(found, static_cast<size_t>(c.parts));
    }
    // Never more bytes read than the content holds.
    int64_t total = 0;
    for (const auto& [offset, got] : content.reads) total += got;
    EXPECT_LE(total, 20);
  }
}

TEST(ServeContent, PartsAreReadInOnePassInTheContentsOrder) {
  Request r;
  r.Method = "GET";
  // Sixteen single bytes, asked for backwards.
  std::string ranges = "bytes=";
  // Runs from 19-19 down to 4-4, so the ranges arrive in reverse and must be sorted before they
  // can join.
  for (int i = 15; i >= 0; --i) ranges += std::to_string(i + 4) + "-" + std::to_string(i + 4) + (i ? "," : "");
  r.Header.Set("Range", ranges);
  ResponseRecorder w;
  RecordingContent content(kData);
  ServeContent(w, r, "a.txt", kModTime, content);
  ASSERT_EQ(w.Code(), 206);
  // Adjacent bytes make one range, whatever the order they came in.
  EXPECT_EQ(w.Header().Get("Content-Range"), "bytes 4-19/20");

  ranges = "bytes=";
  // Every second byte, from 17 down to 3: with a gap between neighbours nothing merges, and eight
  // parts remain.
  for (int i = 7; i >= 0; --i) ranges += std::to_string(2 * i + 3) + "-" + std::to_string(2 * i + 3) + (i ? "," : "");
  r.Header.Set("Range", ranges);
  ResponseRecorder parts;
  RecordingContent again(kData);
  ServeContent(parts, r, "a.txt", kModTime, again);
  ASSERT_EQ(parts.Code(), 206);
  // Starts at 0 although the first part is byte 3, because the gap before it is read through as
  // well.
  int64_t next = 0;
  for (const auto& [offset, got] : again.reads) {
    EXPECT_EQ(offset, next) << "a read that is not where the last one ended";
    next = offset + got;
  }
  EXPECT_EQ(next, 18);  // up to the end of the last part, 17
  std::vector<size_t> at;
  for (int i = 0; i < 8; ++i) {
    // The dash after the number ends the match at the start position, so no longer number can
    // match by accident.
    at.push_back(parts.Body().find("Content-Range: bytes " + std::to_string(2 * i + 3) + "-"));
    ASSERT_NE(at.back(), std::string::npos);
    if (i) {
      // Parts must come in the content's order, not in the order requested.
      EXPECT_GT(at[i], at[i - 1]);
    }
  }
}

TEST(ServeContent, TypeFromTheExtensionOrTheBytes) {
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  // Names with an extension are decided by it, whatever the bytes and in either letter case;
  // "noext" forces a look at the data. The HTML sample counts because its doctype is followed
  // directly by '>'.
  std::vector<Case> cases = {
      {"app.JS", "x", "text/javascript; charset=utf-8"},
      {"style.css", "x", "text/css; charset=utf-8"},
      {"font.woff2", "x", "font/woff2"},
      {"noext", "<!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"noext", "\x89PNG\x0D\x0A\x1A\x0A....", "image/png"},
      {"noext", std::string("\x01\x02\x03", 3), "application/octet-stream"},
      {"noext", "plain words", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    // The handler refers to c, which is fine because the server lives only for this round of the
    // loop.
    TestServer srv([&](ResponseWriter& w, Request& r) { ServeContent(w, r, c.name, ModTime{}, c.data); });
    EXPECT_EQ(Do(srv.Port(), "GET", "/").Header.Get("Content-Type"), c.want) << c.name;
  }
}

TEST(FileServer, ServesAnEmbeddedTree) {
  static const embedfs::File files[] = {
      {"index.html", "<p>home</p>"},
      {"docs/index.html", "<p>docs</p>"},
      {"docs/a.txt", "A"},
      {"plain/b.txt", "B"},
  };
  // Declared before the server, so it is destroyed after it; the handler holds a pointer to this
  // tree.
  embedfs::FS fs(files, std::size(files));
  TestServer srv(FileServer(fs));
  struct Case {
    std::string target;
    int status;
    std::string body, location;
  };
  // Locations are relative: "docs/" from "/docs" and "../a.txt" from "/docs/a.txt/". The directory
  // "plain" has no index.html and so shows the listing, with names relative to it.
  std::vector<Case> cases = {
      {"/docs/a.txt", 200, "A", ""},
      {"/docs", 301, "", "docs/"},
      {"/docs/", 200, "<p>docs</p>", ""},
      {"/docs/index.html", 301, "", "./"},
      {"/docs/a.txt/", 301, "", "../a.txt"},
      {"/missing", 404, "404 page not found\n", ""},
      {"/plain/", 200,
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n<a "
       "href=\"b.txt\">b.txt</a>\n</pre>\n",
       ""},
  };
  for (const auto& c : cases) {
    auto resp = Do(srv.Port(), "GET", c.target);
    EXPECT_EQ(resp.Status, c.status) << c.target;
    // The body of a redirect is left unchecked; its Location is compared below.
    if (c.status != 301) {
      EXPECT_EQ(resp.Body, c.body) << c.target;
    }
    EXPECT_EQ(resp.Header.Get("Location"), c.location) << c.target;
  }
}

}  // namespace
}  // namespace kestrune::platform::http
