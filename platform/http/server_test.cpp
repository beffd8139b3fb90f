/*
 * Drives a real server over loopback sockets and checks what comes back on the wire. Most tests
 * start a TestServer around a small handler, send raw request text through a Conn and compare the
 * parsed answer; others read the socket directly to see how the connection ends. Handlers run on
 * the server's threads, so what they report to the test body goes through promises, latches,
 * atomics or a mutex. Server counters may settle after the client has its answer, hence the
 * polling with Eventually. The shutdown and listening tests at the end build a Server themselves:
 * Listen first, then Serve on a thread, then Shutdown or Close, then join.
 */
#include "platform/http/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/context/context.h"
#include "platform/http/requestlog.h"
#include "platform/http/router.h"
#include "platform/sched/blocking.h"
#include "platform/sched/turns.h"
#include "testsupport/http_client.h"

namespace kestrune::platform::http {
namespace {

using testing::Conn;
using testing::TestServer;

// Reflects the parsed request in response headers, so that a test can check the server's parsing
// from the client's side. An empty body is answered with "hello", which is where the
// Content-Length of 5 in the tests comes from; a body "abc" comes back as "got abc".
Handler Echo() {
  return [](ResponseWriter& w, Request& r) {
    std::string body = r.ReadAll();
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Method", r.Method);
    w.Header().Set("X-Path", r.Path);
    w.Header().Set("X-Raw-Path", r.RawPath);
    w.Header().Set("X-Query", r.RawQuery);
    w.Header().Set("X-Query-Y", r.Query().Get("y"));
    w.Header().Set("X-Remote", r.RemoteAddr);
    (void)w.Write(body.empty() ? std::string("hello") : "got " + body);
  };
}

// Waits until the server side has closed the connection (or a bound passes,
// which fails the test instead of hanging it).
// Spins until pred holds (bounded so a failure cannot hang the suite).
template <typename Pred>
bool Eventually(Pred pred) {
  // The steady clock keeps a change of the wall time from shortening or stretching the bound. The
  // predicate is tested before the clock, so it runs at least once, and one that turns true just
  // past the bound still counts.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    // Hands the processor to other threads between two tries, since the predicate waits for the
    // server's threads to make progress.
    std::this_thread::yield();
  }
  return true;
}

// Reads and throws away what still arrives until the stream ends. A recv of 0 is an orderly close;
// a negative result counts as closed too, because a server that closes with input unread may cause
// a reset. The bound holds for each poll, not for the whole call: arriving data starts it again.
// False means that nothing came within bound_ms or that poll failed.
bool ClosedByServer(Conn& c, int bound_ms = 10000) {
  pollfd p{c.fd(), POLLIN, 0};
  for (;;) {
    int k = ::poll(&p, 1, bound_ms);
    if (k <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

// One connection serves the whole test, so each further request also checks the framing of the
// answer before it: a body longer or shorter than its Content-Length would garble the next Read.
TEST(Server, AnswersAndKeepsConnectionsAlive) {
  TestServer srv(Echo());
  Conn c(srv.Port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send("GET /a%20b/c?x=1&y=%2F HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto resp = c.Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Status, 200);
    EXPECT_EQ(resp->Body, "hello");
    EXPECT_EQ(resp->Header.Get("Content-Length"), "5");
    EXPECT_EQ(resp->Header.Get("X-Path"), "/a b/c");
    // Decoding "%20" loses nothing that routing needs, so no raw path is kept. The "%2F" further
    // down would turn into a separator, and there the path as received is kept beside the decoded
    // one.
    EXPECT_EQ(resp->Header.Get("X-Raw-Path"), "");
    EXPECT_EQ(resp->Header.Get("X-Query"), "x=1&y=%2F");
    // The raw query above stays encoded while the lookup decodes: y=%2F gives "/".
    EXPECT_EQ(resp->Header.Get("X-Query-Y"), "/");
    EXPECT_TRUE(resp->Header.Get("X-Remote").starts_with("127.0.0.1:"));
    EXPECT_FALSE(resp->Header.Get("Date").empty());
    // HTTP/1.1 keeps a connection open unless told otherwise, so a kept connection needs no header
    // to say so.
    EXPECT_EQ(resp->Header.Get("Connection"), "");
  }
  // An encoded slash keeps the path as received for routing.
  ASSERT_TRUE(c.Send("GET /llms/a%2Fb.md HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto resp = c.Read();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Header.Get("X-Path"), "/llms/a/b.md");
  EXPECT_EQ(resp->Header.Get("X-Raw-Path"), "/llms/a%2Fb.md");
  // Pipelined requests are answered in order.
  ASSERT_TRUE(c.Send("POST /1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcGET /2 HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Both requests came in one send. The Content-Length of 3 ends the first body after "abc", so
  // the "GET" right behind it has to be taken as a new request and not as more body.
  auto first = c.Read();
  auto second = c.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Body, "got abc");
  EXPECT_EQ(second->Header.Get("X-Path"), "/2");
}

TEST(Server, HeadSendsHeadersWithoutBody) {
  TestServer srv(Echo());
  Conn c(srv.Port());
  ASSERT_TRUE(c.Send("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\nGET /y HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The argument tells Read that no body follows. A HEAD answer still carries the length a GET
  // would have, and a client that believed it would take 5 bytes of the next answer as the body.
  auto head = c.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Status, 200);
  EXPECT_EQ(head->Header.Get("Content-Length"), "5");
  // The next answer starts right after the headers: no body was sent.
  auto get = c.Read();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->Header.Get("X-Path"), "/y");
  EXPECT_EQ(get->Body, "hello");
}

TEST(Server, StreamsLargeAnswersChunkedAndReadsChunkedBodies) {
  std::string big(300000, 'x');
  // A repeating alphabet makes lost, doubled or swapped pieces visible. The handler writes 1000
  // bytes at a time, and 1000 % 26 is 12, so neighbouring pieces begin with different letters.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/big") {
      for (size_t i = 0; i < big.size(); i += 1000) (void)w.Write(std::string_view(big).substr(i, 1000));
      return;
    }
    // With the length set by the handler, the answer goes out under that length even though a body
    // of this size would otherwise be chunked.
    if (r.Path == "/sized") {
      w.Header().Set("Content-Length", std::to_string(big.size()));
      (void)w.Write(big);
      return;
    }
    std::string body = r.ReadAll();
    (void)w.Write(std::to_string(body.size()) + ":" + body.substr(0, 10));
  });
  Conn c(srv.Port());
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto resp = c.Read();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(resp->Body, big);
  ASSERT_TRUE(c.Send("GET /sized HTTP/1.1\r\nHost: h\r\n\r\n"));
  resp = c.Read();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Header.Get("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(resp->Body, big);
  ASSERT_TRUE(c.Send(
      "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  resp = c.Read();
  ASSERT_TRUE(resp);
  // The chunks "hello" (5 bytes) and " world" (6 bytes) join to 11 bytes, of which the handler
  // returns the first ten.
  EXPECT_EQ(resp->Body, "11:hello worl");
}

// A buffer handed over with WriteOwned and the bytes written after it have to arrive in that order
// in both forms of answer: streamed for 200000 bytes, and in one piece with a length for a few.
TEST(Server, OwnedBuffersGoOutAsTheyStandWithWhatFollows) {
  std::string big(200000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  TestServer srv([&](ResponseWriter& w, Request& r) {
    // Copied from big for each request, because the string is given away on the next line while
    // big is still needed for the comparison.
    std::string piece = r.Path == "/big" ? big : std::string("small");
    (void)w.WriteOwned(std::move(piece));
    (void)w.Write("|tail");
  });
  Conn c(srv.Port());
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto resp = c.Read();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(resp->Body, big + "|tail");
  ASSERT_TRUE(c.Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n"));
  resp = c.Read();
  ASSERT_TRUE(resp);
  // "small" and "|tail" have 5 bytes each. The length covers both, so the headers were not sent
  // before the handler's second write.
  EXPECT_EQ(resp->Header.Get("Content-Length"), "10");
  EXPECT_EQ(resp->Body, "small|tail");
}

TEST(Server, SharedBuffersGoOutAsTheyStandAloneOrWithWhatIsAround) {
  std::string pattern(200000, 'x');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>('a' + i % 26);
  auto big = std::make_shared<const std::string>(pattern);
  auto small = std::make_shared<const std::string>("kept");
  ServerOptions opt;
  // Paths under "/now" are served on the I/O thread; the others go through a worker.
  opt.Immediate = [](const Request& r) { return r.Path.starts_with("/now"); };
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        std::string_view how = r.Path;
        // Drops the four characters of "/now", so that "/now/after/big" takes the same branches as
        // "/after/big" and the two differ just in the thread that serves them.
        if (how.starts_with("/now")) how.remove_prefix(4);
        if (how.starts_with("/before")) (void)w.Write("head|");
        (void)w.WriteShared(how.ends_with("/big") ? big : small);
        if (how.starts_with("/after")) (void)w.Write("|tail");
        if (how.starts_with("/twice")) (void)w.WriteShared(small);
      },
      opt);
  struct Case {
    std::string path;
    std::string body;
    bool chunked;
  };
  // The path names what is written around the shared buffer and which buffer it is. The same
  // 200000 bytes are chunked when a worker serves them but carry their length under "/now", where
  // the answer is complete before it is sent. "/twice" writes one buffer two times in a single
  // answer, so the server has to cope with two references to it.
  std::vector<Case> cases = {
      {"/alone/small", "kept", false},
      {"/alone/big", pattern, true},
      {"/before/small", "head|kept", false},
      {"/after/small", "kept|tail", false},
      {"/after/big", pattern + "|tail", true},
      {"/twice/small", "keptkept", false},
      {"/now/alone/small", "kept", false},
      {"/now/alone/big", pattern, false},
      {"/now/after/big", pattern + "|tail", false},
  };
  Conn c(srv.Port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    ASSERT_TRUE(c.Send("GET " + tc.path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto resp = c.Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Body, tc.body);
    if (tc.chunked) {
      EXPECT_EQ(resp->Header.Get("Transfer-Encoding"), "chunked");
    } else {
      EXPECT_EQ(resp->Header.Get("Content-Length"), std::to_string(tc.body.size()));
    }
  }
  ASSERT_TRUE(c.Send("HEAD /alone/big HTTP/1.1\r\nHost: h\r\n\r\nGET /alone/small HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto head = c.Read(true);
  ASSERT_TRUE(head);
  // A GET of this path is chunked, yet the HEAD names the full 200000 bytes. The GET sent along
  // with it shows that none of them followed the headers.
  EXPECT_EQ(head->Header.Get("Content-Length"), std::to_string(pattern.size()));
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Body, "kept");
  // The buffers were sent, not changed, and not held once sent.
  EXPECT_EQ(*big, pattern);
  EXPECT_EQ(*small, "kept");
  // The one reference left is the test's own. The server may let go of a buffer a moment after the
  // client has read its last byte, so the counts are polled rather than compared once.
  EXPECT_TRUE(Eventually([&] { return big.use_count() == 1 && small.use_count() == 1; }));
}

TEST(Server, AFailureAfterPartOfTheAnswerEndsTheConnectionInsteadOfTheAnswer) {
  // The first 64 KiB go out as a chunk; closing the chunked body after the
  // failure would hand the client a cut-off answer as a whole one.
  TestServer srv([](ResponseWriter& w, Request&) {
    (void)w.Write(std::string(100000, 'x'));
    throw errors::New("encoder failed");
  });
  Conn c(srv.Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Read yields nothing although the headers and a first chunk arrive: the zero-length chunk that
  // ends a chunked body is missing, so there is no complete answer to return.
  EXPECT_FALSE(c.Read());
  EXPECT_TRUE(ClosedByServer(c));
}

TEST(Server, AnswersThatOutgrowTheSocketBufferArriveWholeAndInOrder) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    // The whole body repeats the last letter of the path, so an answer out of turn, or one mixed
    // with its neighbour, shows in the comparison.
    std::string body(60000, r.Path.back());
    (void)w.Write(body);
  });
  Conn c(srv.Port());
  // Many pipelined requests, read only once all are sent: the server's
  // socket buffer fills and the answers wait for the client.
  std::string requests;
  // Twenty-six answers of 60000 bytes come to about 1.5 MB, while the client has not read anything
  // yet.
  for (char ch = 'a'; ch <= 'z'; ++ch) requests += std::string("GET /") + ch + " HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_TRUE(c.Send(requests));
  for (char ch = 'a'; ch <= 'z'; ++ch) {
    auto resp = c.Read();
    ASSERT_TRUE(resp) << ch;
    EXPECT_EQ(resp->Body, std::string(60000, ch));
  }
}

// The cap comes from three places in turn: LimitBody on the route (10), MaxBytes inside the
// handler (4) and the server's default (100). For each of them one body exactly at the cap has to
// pass and one that is a byte longer has to fail.
TEST(Server, BodyCapsAnswer413) {
  Router r;
  r.With({LimitBody(10)}).Post("/small", [](ResponseWriter& w, Request& q) { (void)w.Write(q.ReadAll()); });
  r.Post("/handler-cap", [](ResponseWriter& w, Request& q) {
    // Set before ReadAll so that it is in force for that read. With 4 it is also stricter than the
    // server's default of 100, which makes it the cap that a 5-byte body runs into.
    q.MaxBytes(4);
    try {
      (void)w.Write(q.ReadAll());
    } catch (const errors::Error& e) {
      EXPECT_TRUE(errors::Is(e, ErrBodyTooLarge));
      // As yields null when the error holds no MaxBytesError, so this has to be fatal before the
      // pointer is used. A fatal assertion returns from the lambda and not from the test, which
      // works because the lambda returns nothing.
      ASSERT_NE(errors::As<MaxBytesError>(e), nullptr);
      EXPECT_EQ(errors::As<MaxBytesError>(e)->Limit(), 4);
      Error(w, "custom too large", 413);
    }
  });
  // Neither a cap of its own nor a catch: the default applies, and the error that ReadAll throws
  // still ends as a 413 with the standard text instead of a 500.
  r.Post("/default", [](ResponseWriter& w, Request& q) { (void)w.Write(std::to_string(q.ReadAll().size())); });
  ServerOptions opt;
  opt.DefaultMaxBodyBytes = 100;
  TestServer srv(r.Handler(), opt);

  struct Case {
    std::string path;
    std::string headers;
    std::string body;
    int code;
    std::string want;
  };
  // The size "b" is hexadecimal for 11. A chunked body announces no total, so the cap of 10 can be
  // noticed only while the body is being read, unlike in the Content-Length cases.
  std::string chunked11 = "b\r\n01234567890\r\n0\r\n\r\n";
  std::vector<Case> cases = {
      {"/small", "Content-Length: 10\r\n", "0123456789", 200, "0123456789"},
      {"/small", "Content-Length: 11\r\n", "01234567890", 413, "http: request body too large\n"},
      {"/small", "Transfer-Encoding: chunked\r\n", chunked11, 413, "http: request body too large\n"},
      {"/handler-cap", "Content-Length: 4\r\n", "abcd", 200, "abcd"},
      {"/handler-cap", "Content-Length: 5\r\n", "abcde", 413, "custom too large\n"},
      {"/default", "Content-Length: 100\r\n", std::string(100, 'z'), 200, "100"},
      {"/default", "Content-Length: 101\r\n", std::string(101, 'z'), 413, "http: request body too large\n"},
  };
  for (const auto& c : cases) {
    // A new connection for each case, since a 413 ends the one it was sent on.
    Conn conn(srv.Port());
    ASSERT_TRUE(conn.Send("POST " + c.path + " HTTP/1.1\r\nHost: h\r\n" + c.headers + "\r\n" + c.body));
    auto resp = conn.Read();
    ASSERT_TRUE(resp) << c.path << " " << c.headers;
    EXPECT_EQ(resp->Status, c.code) << c.path << " " << c.headers;
    EXPECT_EQ(resp->Body, c.want) << c.path << " " << c.headers;
    // Bytes of a refused body may still be on their way, and on a kept connection they would be
    // read as the next request.
    if (c.code == 413) {
      EXPECT_EQ(resp->Header.Get("Connection"), "close");
      EXPECT_TRUE(ClosedByServer(conn));
    }
  }
}

// A body that will not be read (refused for its size, or too large to
// throw away) does not hold the answer back: with a read deadline far off,
// the answer still comes while the client has sent a fraction of the body.
TEST(Server, AnswersWithoutWaitingForABodyItWillNotRead) {
  Router r;
  r.With({LimitBody(1024)}).Post("/capped", [](ResponseWriter& w, Request& q) { (void)w.Write(q.ReadAll()); });
  r.Post("/ignored", [](ResponseWriter& w, Request&) { (void)w.Write("ignored"); });
  ServerOptions opt;
  opt.ReadTimeout = std::chrono::hours(1);
  // At 64 MiB the default lies above the 30 MiB (31457280 bytes) that the client announces, so
  // "/ignored" is not refused for its size and can answer 200. "/capped" has its own cap of 1 KiB
  // and answers 413.
  opt.DefaultMaxBodyBytes = int64_t{64} << 20;
  TestServer srv(r.Handler(), opt);
  struct Case {
    std::string path;
    int code;
  } cases[] = {{"/capped", 413}, {"/ignored", 200}};
  for (const auto& c : cases) {
    Conn conn(srv.Port());
    ASSERT_TRUE(conn.Send("POST " + c.path + " HTTP/1.1\r\nHost: h\r\nContent-Length: 31457280\r\n\r\n" +
                          std::string(1000, 'x')));
    auto resp = conn.Read();
    ASSERT_TRUE(resp) << c.path;
    EXPECT_EQ(resp->Status, c.code) << c.path;
    // Only 1000 bytes of the announced body were sent and the rest may still come, so even the 200
    // has to give up the connection.
    EXPECT_EQ(resp->Header.Get("Connection"), "close") << c.path;
  }
}

TEST(Server, ContinuesOnlyWhenTheHandlerReadsTheBody) {
  Router r;
  r.Post("/read", [](ResponseWriter& w, Request& q) { (void)w.Write(q.ReadAll()); });
  r.Post("/ignore", [](ResponseWriter& w, Request&) { Error(w, "no", 401); });
  TestServer srv(r.Handler());
  {
    Conn c(srv.Port());
    ASSERT_TRUE(c.Send("POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    // The interim answer has headers but no body, hence the argument. It is caused by the
    // handler's ReadAll; the client holds "data" back until it has seen the 100, so without it
    // both sides would wait for each other.
    auto interim = c.Read(true);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->Status, 100);
    ASSERT_TRUE(c.Send("data"));
    auto resp = c.Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Status, 200);
    EXPECT_EQ(resp->Body, "data");
  }
  {
    Conn c(srv.Port());
    ASSERT_TRUE(c.Send("POST /ignore HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    // The first thing to arrive is the final answer: this handler never reads the body, so no 100
    // goes out before the 401.
    auto resp = c.Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Status, 401);
    // The client was not told to go on and may or may not send its 4 bytes. The server cannot tell
    // which, so the next bytes could not be read as a request with certainty.
    EXPECT_EQ(resp->Header.Get("Connection"), "close");
    EXPECT_TRUE(ClosedByServer(c));
  }
}

TEST(Server, RefusesMalformedRequests) {
  TestServer srv(Echo());
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
    std::string body;
  };
  std::vector<Case> cases = {
      {"garbage request line", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"missing version", "GET /\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"space in header name", "GET / HTTP/1.1\r\nHost: h\r\nBad Header: x\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request"},
      {"header without colon", "GET / HTTP/1.1\r\nHost: h\r\nnocolon\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request"},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request: missing required Host header"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request: too many Host headers"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"bad content length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request"},
      {"two lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"version 2", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported",
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {"oversized headers", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
  };
  ServerOptions small;
  // The low limit is meant for a single case, a 2000-byte header against 1024 bytes. It has a
  // server of its own so that the other cases run with the default limits.
  small.MaxHeaderBytes = 1024;
  TestServer limited(Echo(), small);
  for (const auto& c : cases) {
    Conn conn(c.name == "oversized headers" ? limited.Port() : srv.Port());
    ASSERT_TRUE(conn.Send(c.request));
    // Collected as raw bytes, because the exact status line and the very end of the answer are
    // compared. The loop ends when the server closes the connection, so a refusal that kept it
    // open would hang here.
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(conn.fd(), buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
    EXPECT_TRUE(all.starts_with(c.status_line + "\r\n")) << c.name << ": " << all;
    // Including the blank line in front pins the body on both sides: nothing may stand before it
    // or follow it.
    EXPECT_TRUE(all.ends_with("\r\n\r\n" + c.body)) << c.name << ": " << all;
    EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << c.name;
  }
  // The server still answers well-formed requests.
  EXPECT_EQ(testing::Do(srv.Port(), "GET", "/").Status, 200);
  // Refused requests must not leave a worker occupied.
  EXPECT_TRUE(Eventually([&] { return srv.server().Stats().BusyWorkers == 0; }));
}

// Everything the server sends on a connection until it closes it.
std::string ReadUntilClosed(Conn& c) {
  // An error such as a reset ends the loop just as an orderly close does, and what came before it
  // is kept. The call blocks for as long as the server holds the connection open, so the request
  // has to be one after which the server closes.
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(c.fd(), buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
  return all;
}

// Builds at least total bytes of header lines with distinct names; the first line has 92 bytes and
// the last may reach past total by less than its own length. As no single line is long, a refusal
// can only come from their sum.
std::string ManyHeaderLines(size_t total) {
  std::string out;
  for (int i = 0; out.size() < total; ++i) out += "X-Line-" + std::to_string(i) + ": " + std::string(80, 'v') + "\r\n";
  return out;
}

TEST(Server, OversizedRequestLinesAndHeadersAreRefusedAndServingGoesOn) {
  // The default limits: 64 KiB for the request line and headers together.
  TestServer srv(Echo());
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  // The cases lie on both sides of 65536 bytes: 60000 bytes plus the few other lines still fit and
  // are served, 100000 do not. The limit is reached once by one line, once by many, and once by
  // the request line alone, which gives 414 instead of 431.
  std::vector<Case> cases = {
      // Longer than one header field can be held at all: this once escaped
      // as an exception and ended the process.
      {"100 KB header line", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"100 KB of header lines", "GET / HTTP/1.1\r\nHost: h\r\n" + ManyHeaderLines(100000) + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"1 MB request line", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 414 URI Too Long"},
      {"60 KB of header lines", "GET / HTTP/1.1\r\nHost: h\r\n" + ManyHeaderLines(60000) + "\r\n", "HTTP/1.1 200 OK"},
      {"60 KB request line", "GET /" + std::string(60000, 'a') + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    Conn conn(srv.Port());
    std::string request = c.request;
    // ReadUntilClosed needs the server to close, which it does on its own after a refusal but not
    // after a 200, so requests that will be served have to ask for it. The position two past the
    // first "\r\n" is the start of the line after the request line.
    if (c.status_line.ends_with("200 OK") && request.find("Connection: close") == std::string::npos) {
      request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
    }
    ASSERT_TRUE(conn.Send(request)) << c.name;
    std::string all = ReadUntilClosed(conn);
    EXPECT_TRUE(all.starts_with(c.status_line + "\r\n")) << c.name << ": " << all.substr(0, 200);
  }
  EXPECT_EQ(testing::Do(srv.Port(), "GET", "/").Status, 200);
}

TEST(Server, ConnectionsPastTheLimitAreClosedAtOnceAndCounted) {
  std::mutex mu;
  std::vector<std::string> logged;
  ServerOptions opt;
  opt.MaxConnections = 2;
  // Called on the server's threads while the test reads the list, hence the mutex.
  opt.ErrorLog = [&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.emplace_back(line);
  };
  TestServer srv(Echo(), opt);
  // Held by pointer so that the test can close this connection early, while second stays open to
  // the end.
  auto first = std::make_unique<Conn>(srv.Port());
  Conn second(srv.Port());
  // An answer on both connections proves that the server has accepted and counted them. A connect
  // alone succeeds as soon as the kernel has queued the connection, which may be earlier than
  // that.
  for (Conn* c : {first.get(), &second}) {
    ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(c->Read());
  }
  Conn third(srv.Port());
  EXPECT_TRUE(ClosedByServer(third));
  {
    std::lock_guard lock(mu);
    // Compared without waiting, so the line has to be written by the time the client sees its
    // connection closed. It names how many were refused and how many are open.
    EXPECT_EQ(logged, std::vector<std::string>{"http: refused 1 connection: 2 are open"});
  }
  // A place freed is a place taken again.
  first.reset();
  // The server notices the closed connection some time after reset returns. A request sent before
  // that would find both places still taken and be refused like the third connection.
  ASSERT_TRUE(Eventually([&] { return srv.server().Stats().Connections == 1; }));
  EXPECT_EQ(testing::Do(srv.Port(), "GET", "/").Status, 200);
}

TEST(Server, CutsATrickledHeaderAtItsDeadline) {
  ServerOptions opt;
  opt.ReadHeaderTimeout = std::chrono::milliseconds(300);
  TestServer srv(Echo(), opt);
  Conn c(srv.Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\nX-Slow: "));
  // One byte at a time, each time the server has not closed within 20 ms;
  // the deadline counts from the first byte, not from the last one.
  pollfd p{c.fd(), POLLIN, 0};
  int sent = 0;
  bool closed = false;
  // A round that goes on has waited the full 20 ms, so the 300 ms deadline should come after some
  // fifteen bytes. If each byte started the deadline anew, the loop would run on to its bound
  // instead.
  while (sent < 100000) {
    // A failed send means that the server closed since the last poll, which is the outcome looked
    // for.
    if (!c.Send("a")) {
      closed = true;
      break;
    }
    ++sent;
    if (::poll(&p, 1, 20) > 0) {
      char buf[64];
      // The end of the stream or a reset is the expected close. Bytes to read would be an answer,
      // and then closed stays false and the test fails.
      closed = ::recv(c.fd(), buf, sizeof buf, 0) <= 0;
      break;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(sent, 100000);
}

TEST(Server, AnsweredConnectionsTurnIdleAndServeTheNextRequest) {
  ServerOptions opt;
  opt.IdleTimeout = std::chrono::seconds(30);
  opt.ReadHeaderTimeout = std::chrono::milliseconds(400);  // a quick sweep
  TestServer srv(Echo(), opt);
  Conn c(srv.Port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send("GET /r" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto resp = c.Read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Header.Get("X-Path"), "/r" + std::to_string(i));
    // Between requests the connection counts as idle, not as active.
    EXPECT_TRUE(Eventually([&] { return srv.server().Stats().IdleConnections == 1; }));
    // Compared without waiting: once the connection counts as idle, its request must already have
    // left the active count.
    EXPECT_EQ(srv.server().Stats().ActiveRequests, 0);
  }
  // An idle connection is closed by a shutdown at once.
  EXPECT_FALSE(srv.server().Shutdown(std::chrono::seconds(10)));
  // ClosedByServer waits 10 s at most, less than the idle timeout of 30 s, so it is the shutdown
  // that closed this connection and not the timeout.
  EXPECT_TRUE(ClosedByServer(c));
  EXPECT_EQ(srv.server().Stats().Connections, 0);
}

TEST(Server, ABodyReadPastTheReadDeadlineFails) {
  ServerOptions opt;
  opt.ReadTimeout = std::chrono::milliseconds(300);
  std::promise<std::string> failure;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        try {
          (void)r.ReadAll();
          // Both branches fulfil the promise, so the test gets a text to compare even when the
          // read does not fail, instead of blocking on the future.
          failure.set_value("read it all");
        } catch (const errors::Error& e) {
          failure.set_value(e.Text());
          // A read that timed out does not stop the handler from answering: the write deadline is
          // a separate one and is still far off.
          Error(w, "slow body", 408);
        }
      },
      opt);
  Conn c(srv.Port());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nab"));
  // Two of the ten announced bytes were sent and the others never follow, so ReadAll can end only
  // through the 300 ms read deadline.
  EXPECT_EQ(failure.get_future().get(), "i/o timeout");
  auto resp = c.Read();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Status, 408);
  EXPECT_EQ(resp->Header.Get("Connection"), "close");
  EXPECT_TRUE(ClosedByServer(c));
}

TEST(Server, AnAnswerNotTakenBeforeTheWriteDeadlineEndsTheConnection) {
  ServerOptions opt;
  opt.WriteTimeout = std::chrono::milliseconds(300);
  std::promise<bool> outcome;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        std::string chunk(1 << 20, 'w');
        bool failed = false;
        // Up to 1024 chunks of 1 MiB make 1 GiB, far more than the socket buffers of both ends
        // take. With a client that reads nothing, a write has to wait for room and then runs into
        // the deadline. Write returns an error that tests true when it is set.
        for (int i = 0; i < 1024 && !failed; ++i) failed = static_cast<bool>(w.Write(chunk));
        // The context is looked at after the failed write: it must be cancelled by then, so that a
        // handler busy with something else learns that its answer is lost.
        outcome.set_value(failed && r.Context().Done());
      },
      opt);
  Conn c(srv.Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The client reads nothing: the server gives up on the answer.
  EXPECT_TRUE(outcome.get_future().get());
  // The buffers still hold a part of the answer, which ClosedByServer reads away before it reaches
  // the end of the stream.
  EXPECT_TRUE(ClosedByServer(c));
}

TEST(Server, ClosesIdleConnectionsAfterTheIdleTimeout) {
  ServerOptions opt;
  opt.IdleTimeout = std::chrono::milliseconds(200);
  TestServer srv(Echo(), opt);
  Conn c(srv.Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The answer is read first, so the connection is between two requests when the 200 ms run out,
  // and no request is cut off by them.
  ASSERT_TRUE(c.Read());
  EXPECT_TRUE(ClosedByServer(c));
}

TEST(Server, CancelsTheContextWhenTheClientGoesAway) {
  std::promise<void> started;
  std::promise<std::string> ended;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    started.set_value();
    // True when the context ended, false when 20 s passed without that, which tells a cancellation
    // apart from a mere timeout of the wait.
    bool done = r.Context().WaitFor(std::chrono::seconds(20));
    ended.set_value(done ? r.Context().Err().Text() : "not cancelled");
    (void)w.Write("late");
  });
  {
    Conn c(srv.Port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    // The connection closes at the end of this block, and not before the handler runs: only then
    // is there a context being watched whose cancellation can be seen.
    started.get_future().wait();
  }
  auto f = ended.get_future();
  // Checked before get, which has no time limit of its own.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_EQ(f.get(), "context canceled");
}

TEST(Server, AClientLeavingMidResponseDoesNotHurtTheServer) {
  // The handler writes until a write fails. An answer of a fixed size could
  // fit whole in the socket buffers of both ends (several megabytes on
  // loopback) when the client is slow to close, and then no write would
  // fail; this way only the client's leaving ends the answer.
  const std::string piece(64 << 10, 'q');
  constexpr int64_t kBound = int64_t{256} << 20;  // far beyond any socket buffer
  std::atomic<int> write_failures{0};
  std::promise<int64_t> handler_done;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/big") {
      int64_t written = 0;
      while (written < kBound) {
        if (w.Write(piece)) {
          ++write_failures;
          break;
        }
        written += static_cast<int64_t>(piece.size());
      }
      handler_done.set_value(written);
      return;
    }
    (void)w.Write("ok");
  });
  {
    Conn c(srv.Port());
    ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
    char buf[1000];
    // One read shows that the answer has begun. Closing a socket with unread data in it normally
    // makes the kernel send a reset, which fails the server's writes soon after.
    ASSERT_GT(::recv(c.fd(), buf, sizeof buf, 0), 0);
  }  // closed with the rest of the answer unread
  // The handler counts its failure before it fulfils the promise, so once get returns the counter
  // has its final value.
  int64_t written = handler_done.get_future().get();
  EXPECT_EQ(write_failures.load(), 1);
  // A total below the bound means that the loop was left through the failed write and not by
  // writing all 256 MiB.
  EXPECT_LT(written, kBound);
  EXPECT_EQ(testing::Do(srv.Port(), "GET", "/ok").Body, "ok");
}

TEST(Server, ASlowHandlerDoesNotStallOthers) {
  // Holds the slow handler until the fast answer has arrived. It is declared before the server so
  // that it outlives the handlers that refer to it.
  std::latch release(1);
  std::promise<void> slow_started;
  ServerOptions opt;
  // The pool starts with one worker, and a single thread reads the sockets. If the blocked handler
  // sat on that I/O thread, or if the pool did not grow past its one busy worker, "/fast" would
  // get no answer.
  opt.MinWorkers = 1;
  opt.IOThreads = 1;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path == "/slow") {
          slow_started.set_value();
          release.wait();
        }
        (void)w.Write(r.Path);
      },
      opt);
  Conn slow(srv.Port());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  slow_started.get_future().wait();
  EXPECT_EQ(testing::Do(srv.Port(), "GET", "/fast").Body, "/fast");
  release.count_down();
  auto resp = slow.Read();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Body, "/slow");
}

// Among busy readers a writer would wait for a processor after each of its
// turns in the database's lane, and every writer queued behind it with it.
TEST(Server, RequestsThatMayChangeDataRunWithShortTurns) {
  // Tried on a thread that ends right away, so the test's own thread keeps its scheduling. Joining
  // it before kept is read makes a lock unnecessary.
  bool kept = false;
  std::thread([&] {
    sched::ShortTurns turns;
    // The slice is read back while turns is alive, since a kernel may not keep the value that was
    // asked for; without that support the handler below could not tell the two kinds of request
    // apart.
    kept = sched::Slice() == std::chrono::nanoseconds(sched::ShortTurns::kSlice);
  }).join();
  if (!kept) GTEST_SKIP() << "this kernel keeps no slice of a thread's own";
  // One worker: each request after the first meets the thread the one
  // before it left.
  ServerOptions opt;
  opt.MinWorkers = 1;
  opt.MaxWorkers = 1;
  TestServer srv(
      [](ResponseWriter& w, Request&) {
        // The handler answers with what the kernel reports for the thread it runs on, so the test
        // sees the setting that is really in force and not the one intended.
        const bool short_turns = sched::Slice() == std::chrono::nanoseconds(sched::ShortTurns::kSlice);
        (void)w.Write(short_turns ? "short" : "default");
      },
      opt);
  const struct {
    const char* method;
    const char* turns;
  } cases[] = {
      {"GET", "default"}, {"OPTIONS", "default"}, {"POST", "short"},
      {"PUT", "short"},   {"PATCH", "short"},     {"DELETE", "short"},
  };
  // In the second round the GET follows the DELETE of the first on the same single worker. It gets
  // "default" only if the short slice was taken back after the DELETE.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      EXPECT_EQ(testing::Do(srv.Port(), c.method, "/").Body, c.turns) << c.method;
    }
  }
}

TEST(Server, ItsWorkersHaveEndedWhenItIsGone) {
  // What handlers leave in their threads' thread-local storage (a crypto
  // library's per-thread state, say) is released by the time the server is
  // destroyed, not during the process's exit.
  static std::atomic<int> made{0};
  static std::atomic<int> released{0};
  // A class inside a function cannot use that function's automatic variables, which is why both
  // counters are static.
  struct PerThread {
    PerThread() { ++made; }
    ~PerThread() { ++released; }
  };
  // Static counters keep their values when the test is repeated within one process, so they start
  // over here.
  made = 0;
  released = 0;
  {
    std::latch together(3);
    TestServer srv([&](ResponseWriter& w, Request&) {
      // Constructed when a thread first reaches this line and destroyed when that thread ends, so
      // made counts threads that ran the handler and released counts those that have ended.
      thread_local PerThread state;
      (void)state;
      together.arrive_and_wait();  // three workers at once
      (void)w.Write("ok");
    });
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < 3; ++i) {
      conns.push_back(std::make_unique<Conn>(srv.Port()));
      ASSERT_TRUE(conns.back()->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    }
    // All three requests were sent before the first answer is read. Read one at a time, the first
    // would wait for a handler that is itself waiting for two others.
    for (auto& c : conns) ASSERT_TRUE(c->Read());
  }
  EXPECT_EQ(made.load(), 3);
  // The block above has destroyed the server. Thread-local objects go when their thread ends, so
  // three released ones mean that no worker outlived it.
  EXPECT_EQ(released.load(), 3);
}

TEST(Server, HandlesAThousandConcurrentConnections) {
  TestServer srv(Echo());
  constexpr int kConns = 1000;
  std::vector<std::unique_ptr<Conn>> conns;
  // The connections are all opened and the requests all sent before the first answer is read, so
  // the server holds the thousand at the same time.
  for (int i = 0; i < kConns; ++i) conns.push_back(std::make_unique<Conn>(srv.Port()));
  for (int i = 0; i < kConns; ++i) {
    ASSERT_TRUE(conns[i]->Send("GET /c/" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  int ok = 0;
  for (int i = 0; i < kConns; ++i) {
    auto resp = conns[i]->Read();
    // The index in the path ties an answer to the connection that asked for it, so a mix-up
    // between connections lowers the count.
    if (resp && resp->Status == 200 && resp->Header.Get("X-Path") == "/c/" + std::to_string(i)) ++ok;
  }
  EXPECT_EQ(ok, kConns);
  EXPECT_TRUE(Eventually([&] { return srv.server().Stats().BusyWorkers == 0; }));
  EXPECT_TRUE(Eventually([&] { return srv.server().Stats().ActiveRequests == 0; }));
}

TEST(Server, ImmediateRequestsAreServedOnTheThreadThatReadThem) {
  std::mutex mu;
  // Immediate notes the thread it is asked on and the handler the thread it runs on; equal ids
  // mean that no worker was involved.
  std::thread::id asked, ran;
  ServerOptions opt;
  // Swallows the line for the failure provoked further down, which would otherwise go to the
  // process log.
  opt.ErrorLog = [](std::string_view) {};
  opt.Immediate = [&](const Request& r) {
    std::lock_guard lock(mu);
    asked = std::this_thread::get_id();
    return r.Path.starts_with("/now");
  };
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        {
          std::lock_guard lock(mu);
          ran = std::this_thread::get_id();
        }
        if (r.Path == "/now/fail") throw errors::New("boom");
        if (r.Path == "/now/big") {
          // More than is ever sent in one piece, with flushes in between.
          for (int i = 0; i < 40; ++i) {
            (void)w.Write(std::string(5000, static_cast<char>('a' + i % 26)));
            (void)w.Flush();
          }
          return;
        }
        (void)w.Write(r.Method + " " + r.Path);
      },
      opt);
  Conn c(srv.Port());
  struct Case {
    std::string request;
    bool immediate;
    std::string body;
  } cases[] = {
      {"GET /now HTTP/1.1\r\nHost: h\r\n\r\n", true, "GET /now"},
      {"GET /later HTTP/1.1\r\nHost: h\r\n\r\n", false, "GET /later"},
      // A body still to be read goes to a worker.
      {"POST /now HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", false, "POST /now"},
      {"HEAD /now HTTP/1.1\r\nHost: h\r\n\r\n", true, ""},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c.Send(k.request));
    auto resp = c.Read(k.request.starts_with("HEAD"));
    ASSERT_TRUE(resp) << k.request;
    EXPECT_EQ(resp->Status, 200);
    EXPECT_EQ(resp->Body, k.body);
    std::lock_guard lock(mu);
    // The "HEAD" and the first "GET" under "/now" stay on the reading thread. The "POST" does not,
    // although Immediate accepts its path, because it has a body.
    EXPECT_EQ(ran == asked, k.immediate) << k.request;
  }

  // An answer larger than the socket takes at once arrives whole, in one
  // piece with its length.
  ASSERT_TRUE(c.Send("GET /now/big HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto big = c.Read();
  ASSERT_TRUE(big);
  // Forty writes of 5000 bytes make 200000. A length in spite of the flushes between them shows
  // that Flush does not start a chunked answer on this thread.
  EXPECT_EQ(big->Header.Get("Content-Length"), "200000");
  ASSERT_EQ(big->Body.size(), 200000u);
  // Offset 195000 is the start of the last piece, number 39 counted from 0, and 39 % 26 is 13, the
  // letter 'n'.
  EXPECT_EQ(big->Body.substr(195000, 3), "nnn");

  // Thousands of requests sent ahead in one go are all answered, in order.
  std::string ahead;
  // Numbered paths show an answer that is lost or out of order. The requests come faster than the
  // client takes answers, as it reads none until all are sent.
  for (int i = 0; i < 2000; ++i) ahead += "GET /now/" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_TRUE(c.Send(ahead));
  for (int i = 0; i < 2000; ++i) {
    auto resp = c.Read();
    ASSERT_TRUE(resp) << i;
    ASSERT_EQ(resp->Body, "GET /now/" + std::to_string(i));
  }

  // A failure answers 500 and ends the connection; the server goes on.
  ASSERT_TRUE(c.Send("GET /now/fail HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto failed = c.Read();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Status, 500);
  EXPECT_TRUE(ClosedByServer(c));
  // The failure ended its own connection but not the I/O thread it happened on, which still has to
  // serve others.
  EXPECT_EQ(testing::Do(srv.Port(), "GET", "/now").Body, "GET /now");
  EXPECT_TRUE(Eventually([&] { return srv.server().Stats().ActiveRequests == 0; }));
}

// The server's error log, line by line.
class ErrorLogCapture {
 public:
  // The callback keeps a pointer to this object, so the capture has to outlive the server that
  // logs through it. The tests declare it before the server for that reason.
  ServerOptions Options() {
    ServerOptions opt;
    opt.ErrorLog = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    return opt;
  }
  // The lines logged since the last call.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Reads and empties the list under one lock, so a line logged meanwhile is neither lost nor
    // returned twice.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(Server, HandlerFailuresAnswer500AndAreLogged) {
  ErrorLogCapture log;
  TestServer srv([](ResponseWriter&, Request&) -> void { throw errors::New("boom"); }, log.Options());
  auto resp = testing::Do(srv.Port(), "GET", "/");
  EXPECT_EQ(resp.Status, 500);
  // The client gets a fixed text; the cause "boom" appears in the log line alone.
  EXPECT_EQ(resp.Body, "Internal server error\n");
  auto logged = log.Take();
  // Fatal, because the lines below index the first element.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("http: panic serving 127.0.0.1:")) << logged[0];
  EXPECT_TRUE(logged[0].ends_with(" GET /: boom")) << logged[0];
}

// A request tried at once runs on the thread that read it until something
// would wait, then starts over on a worker as it came: the try's routing
// state, context and answer are gone, and what a catch of the handler's made
// of the unwinding is neither sent nor logged.
TEST(Server, ARequestTriedAtOnceStartsOverOnAWorkerWhereItWouldWait) {
  // The type itself is the key of a context value that the handler sets. It lets a second run of
  // the handler notice whether the context of the first was carried over.
  struct TriedKey {
    using type = int;
  };
  ErrorLogCapture log;
  std::mutex mu;
  // Written by Attempt on the thread that read the request, whereas runs collects the thread of
  // each run of the handler. Comparing the two tells the try from the worker's run.
  std::thread::id reader;
  std::vector<std::thread::id> runs;
  std::vector<std::string> logged;
  Router items;
  items.Get("/{id}", TryAtOnce([&](ResponseWriter& w, Request& r) {
              {
                std::lock_guard lock(mu);
                runs.push_back(std::this_thread::get_id());
              }
              const std::string mode = r.Query().Get("mode");
              // Finds the value only if the context that the try replaced on the next line were
              // still in place for the worker. The answer would then begin with "dirty " and fail
              // the comparison.
              if (r.Context().Value<TriedKey>()) (void)w.Write("dirty ");
              r.SetContext(context::WithValue<TriedKey>(r.Context(), 1));
              // Added rather than set, so a header left over from the try would make two values,
              // and the number of values is checked below.
              w.Header().Add("X-Seen", "1");
              if (mode == "wait") {
                // A status and a part of the body are written before the wait. The client must see
                // the 201 and "before " exactly once, from the worker's run, and nothing of what
                // the try had written.
                w.WriteHeader(201);
                (void)w.Write("before ");
                // Takes the place of a real wait. During the try it throws and so unwinds the
                // handler; on a worker it returns, and the handler goes on to write the item.
                sched::BeforeWait();
              } else if (mode == "swallow") {
                // This handler catches the unwinding as if it were a failure and answers 500, an
                // answer that goes with the try. On the worker nothing is thrown, so the catch is
                // not entered and the client gets "item 7" with a 200.
                try {
                  sched::BeforeWait();
                } catch (...) {
                  Error(w, "failed", 500);
                  return;
                }
              } else if (mode == "fail") {
                // Here the unwinding is swallowed and another error thrown in its place, in both
                // runs. The try's error is dropped with the try, while the worker's counts: one
                // 500 and one log line, not two.
                try {
                  sched::BeforeWait();
                } catch (...) {
                }
                throw errors::New("boom");
              }
              (void)w.Write("item " + URLParam(r, "id"));
            }));
  Router root;
  root.Use(RequestLogger(
      [&](std::string_view line) {
        std::lock_guard lock(mu);
        logged.emplace_back(line);
      },
      false));
  // The TryAtOnce mark sits on a route of the mounted router, while Attempt asks the root, so the
  // mark has to be found through the mount.
  root.Mount("/v1/items", items);
  ServerOptions opt = log.Options();
  opt.Attempt = [&](const Request& r) {
    {
      std::lock_guard lock(mu);
      reader = std::this_thread::get_id();
    }
    // Asked with the path in the form that routing uses, so that the answer is about the same
    // route the handler will be looked up by.
    return root.TriedAtOnce(r.Method, r.EscapedPathForRouting());
  };
  TestServer srv(root.Handler(), opt);

  struct Case {
    std::string mode;
    int status;
    std::string body;
    size_t runs;  // the first on the reading thread, a second elsewhere
    size_t errorLines;
  } cases[] = {
      {"memory", 200, "item 7", 1, 0},
      {"wait", 201, "before item 7", 2, 0},
      {"swallow", 200, "item 7", 2, 0},
      {"fail", 500, "Internal server error\n", 2, 1},
  };
  for (const auto& c : cases) {
    auto resp = testing::Do(srv.Port(), "GET", "/v1/items/7?mode=" + c.mode);
    EXPECT_EQ(resp.Status, c.status) << c.mode;
    EXPECT_EQ(resp.Body, c.body) << c.mode;
    // A failure's answer drops the handler's headers.
    EXPECT_EQ(resp.Header.Values("X-Seen").size(), c.status < 500 ? 1u : 0u) << c.mode;
    EXPECT_EQ(log.Take().size(), c.errorLines) << c.mode;
    // The client can hold its answer before the handler and the middleware around it have
    // returned, so the end of the request is awaited before runs and logged are compared.
    ASSERT_TRUE(Eventually([&] { return srv.server().Stats().ActiveRequests == 0; }));
    std::lock_guard lock(mu);
    ASSERT_EQ(runs.size(), c.runs) << c.mode;
    EXPECT_EQ(runs[0], reader) << c.mode;
    if (c.runs == 2) {
      EXPECT_NE(runs[1], reader) << c.mode;
    }
    // The try passes through the request logger too, yet its line must not be written: one request
    // gives one line even when the handler ran twice.
    EXPECT_EQ(logged.size(), 1u) << c.mode << ": one request line";
    runs.clear();
    logged.clear();
  }
}

// Every failure answer leaves exactly one line: the status, the route as
// registered (never the query) and the cause, however the handler wrote it.
TEST(Server, EveryFailureAnswerLogsOneLineWithRouteAndCause) {
  ErrorLogCapture log;
  Router api;
  api.Get("/item/{id}", [](ResponseWriter& w, Request&) {
    try {
      throw errors::New("database is locked");
    } catch (...) {
      // The exception is not passed on, but Error is called inside the catch, where the current
      // exception can still be found. Its text, "database is locked", becomes the cause in the log
      // line.
      Error(w, "Internal server error", 500);
    }
  });
  api.Get("/noted", [](ResponseWriter& w, Request&) {
    // Outside a catch there is no exception to take the cause from, so it is noted by hand, before
    // Error writes the answer.
    NoteFailureCause(w, "the feed answered 503");
    Error(w, "The release feed could not be reached.", 502);
  });
  api.Get("/bare", [](ResponseWriter& w, Request&) { Error(w, "Internal server error", 500); });
  // A writer wrapped by middleware passes the note on to the server's.
  api.With({[](Handler next) -> Handler {
       return [next](ResponseWriter& w, Request& r) {
         // The handler sees this wrapper and not the server's writer. The cause found in the
         // handler reaches the log only if the wrapper hands it to the writer inside.
         StatusWriter sw(w);
         next(sw, r);
       };
     }})
      .Get("/wrapped", [](ResponseWriter& w, Request&) {
        try {
          throw errors::New("disk full");
        } catch (...) {
          Error(w, "Internal server error", 503);
        }
      });
  api.Get("/fine", [](ResponseWriter& w, Request&) {
    // A cause noted before the answer turned out not to be a failure.
    NoteFailureCause(w, "a row that did not match");
    // The note above must not produce a line, because a 404 is no server failure; the expected
    // list for this case is empty.
    Error(w, "nothing here", 404);
  });
  api.Get("/panic", [](ResponseWriter&, Request&) -> void { throw errors::New("boom"); });
  Router root;
  root.Mount("/v1", api);
  TestServer srv(root.Handler(), log.Options());
  struct Case {
    std::string target;
    int status;
    // The complete list expected for the request. In the first case neither the id 42 nor the
    // query may show up in it, just the pattern "/v1/item/{id}".
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"/v1/item/42?code=secret", 500, {"http: 500 for GET /v1/item/{id}: database is locked"}},
      {"/v1/noted", 502, {"http: 502 for GET /v1/noted: the feed answered 503"}},
      {"/v1/bare", 500, {"http: 500 for GET /v1/bare: no cause was noted"}},
      {"/v1/wrapped", 503, {"http: 503 for GET /v1/wrapped: disk full"}},
      {"/v1/fine", 404, {}},
      // A note of an earlier request never names a later one's cause.
      {"/v1/bare", 500, {"http: 500 for GET /v1/bare: no cause was noted"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(testing::Do(srv.Port(), "GET", c.target).Status, c.status);
    // Take empties the log, so each case sees its own lines, and comparing the whole list also
    // catches a second line for the same failure.
    EXPECT_EQ(log.Take(), c.lines);
  }
  // A handler that fails outright: its panic line is the one line.
  EXPECT_EQ(testing::Do(srv.Port(), "GET", "/v1/panic").Status, 500);
  auto logged = log.Take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].ends_with(" GET /v1/panic: boom")) << logged[0];
}

// A client that leaves while its request waits is no server failure: the
// failure answer reached no one, so the one line says the client left, with
// the route as routed (a mount's own "/" not doubled), and neither it nor
// the request log's line names a status.
TEST(Server, AClientThatLeavesIsLoggedAsLeavingNotAsAFailure) {
  ErrorLogCapture log;
  std::mutex mu;
  std::vector<std::string> requests;
  std::atomic<bool> seen_left{false};
  std::promise<void> waiting;
  Router article;
  article.Post("/", [&](ResponseWriter& w, Request& r) {
    // The peer is watched once the body is in, as a handler that decodes it
    // has it.
    (void)r.ReadAll();
    // A promise can be fulfilled once, so only a client that will leave does it, and the loop
    // below gives each of them a new promise.
    if (r.Header.Get("X-Stay") == "") waiting.set_value();
    // Bounded so a server that never notices the leaving cannot hang the
    // suite; the client that stays is answered at once.
    if (r.Header.Get("X-Stay") == "") (void)r.Context().WaitFor(std::chrono::seconds(10));
    // Recorded before either way out of the handler, so it is set for the one that throws as well.
    seen_left = ClientLeft(r);
    // The cancellation leaves the handler wrapped in another error. It has to be recognised
    // through the wrapping, or the line would report a failing handler instead of a client that
    // left.
    if (r.Header.Get("X-Fail") == "throw") throw errors::Wrap("statement", context::ErrCanceled);
    // For the client that stays the context is still live, so the locked row is the cause expected
    // in the log. For one that left, the noted cause must not appear there.
    NoteFailureCause(w, r.Context().Done() ? r.Context().Err().Text() : "the row was locked");
    Error(w, "Internal server error", 500);
  });
  Router api;
  api.Mount("/article", article);
  Router root;
  root.Use(RequestLogger(
      [&](std::string_view line) {
        std::lock_guard lock(mu);
        requests.emplace_back(line);
      },
      false));
  root.Mount("/v1", api);
  TestServer srv(root.Handler(), log.Options());

  // A client that stays gets its 500, logged as the server's failure.
  auto resp = testing::Do(srv.Port(), "POST", "/v1/article/", "X-Stay: 1\r\n", "{}");
  EXPECT_EQ(resp.Status, 500);
  EXPECT_FALSE(seen_left.load());
  EXPECT_EQ(log.Take(), std::vector<std::string>{"http: 500 for POST /v1/article/: the row was locked"});

  // After the client has gone the handler ends in one of two ways, by writing a failure answer or
  // by throwing. Both must leave the same lines.
  for (std::string fail : {"answer", "throw"}) {
    SCOPED_TRACE(fail);
    // The handler refers to this variable, so it is replaced while no request runs: the round
    // before waited until none was active, and the new connection is not open yet.
    waiting = {};
    auto handler_waits = waiting.get_future();
    {
      std::lock_guard lock(mu);
      requests.clear();
    }
    testing::Conn c(srv.Port());
    ASSERT_TRUE(c.Send("POST /v1/article/ HTTP/1.1\r\nHost: x\r\nX-Fail: " + fail + "\r\nContent-Length: 2\r\n\r\n{}"));
    // Closing any earlier could end the request before the handler has read the body and begun to
    // wait.
    handler_waits.wait();
    c.Close();
    std::vector<std::string> lines;
    ASSERT_TRUE(Eventually([&] {
      // Take empties the log at every try, so the lines are gathered outside the lambda. Otherwise
      // a line taken while another condition still failed would be lost.
      auto more = log.Take();
      lines.insert(lines.end(), more.begin(), more.end());
      std::lock_guard lock(mu);
      // The two logs are written independently of each other, and a further line could come until
      // the request is over, so all three conditions have to hold before anything is compared.
      return !lines.empty() && !requests.empty() && srv.server().Stats().ActiveRequests == 0;
    }));
    EXPECT_TRUE(seen_left.load());
    EXPECT_EQ(lines, std::vector<std::string>{"http: client left before the answer to POST /v1/article/"});
    std::lock_guard lock(mu);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("\"POST http://x/v1/article/ HTTP/1.1\" from 127.0.0.1:"), std::string::npos)
        << requests[0];
    EXPECT_NE(requests[0].find(" - client left in "), std::string::npos) << requests[0];
    // No status after the address (the time may hold the digits).
    EXPECT_EQ(requests[0].find(" - 500 "), std::string::npos) << requests[0];
  }
}

TEST(Server, ShutdownClosesIdleConnectionsAndWaitsForActiveOnes) {
  std::latch release(1);
  std::promise<void> started;
  auto server = std::make_unique<Server>("127.0.0.1:0", [&](ResponseWriter& w, Request& r) {
    if (r.Path == "/slow") {
      started.set_value();
      release.wait();
    }
    (void)w.Write("done");
  });
  // Called before the serving thread starts, so the port is known and the clients can connect
  // whether or not Serve is running yet.
  server->Listen();
  // Serve returns only once the server is stopped, so it needs a thread of its own. An Error tests
  // false when it is nil, which is the result expected after an orderly shutdown.
  std::thread serving([&] { EXPECT_FALSE(server->Serve()); });
  Conn idle(server->Port());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.Read());
  Conn active(server->Port());
  ASSERT_TRUE(active.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  started.get_future().wait();

  // Shutdown waits for the slow request, and that request waits for release. Called directly on
  // this thread, it would block the very code that lets the request finish.
  auto shutdown = std::async(std::launch::async, [&] { return server->Shutdown(std::chrono::seconds(20)); });
  // Seeing the idle connection close proves that the shutdown is under way before the slow handler
  // is released, so its answer is certain to be written during the shutdown and to carry
  // "Connection: close".
  EXPECT_TRUE(ClosedByServer(idle));
  release.count_down();
  auto resp = active.Read();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Body, "done");
  EXPECT_EQ(resp->Header.Get("Connection"), "close");
  EXPECT_FALSE(shutdown.get());
  // Joined before the server is looked at for the last time and destroyed, since the thread works
  // on it.
  serving.join();
  // Every connection is gone and serving has ended. (Whether the port now
  // refuses a connection is not asked: another test may have bound it.)
  EXPECT_EQ(server->Stats().Connections, 0);
}

TEST(Server, ShutdownReportsAnOverrunAndCloseEndsTheRequest) {
  std::promise<void> started;
  std::promise<std::string> ended;
  Server server("127.0.0.1:0", [&](ResponseWriter& w, Request& r) {
    started.set_value();
    bool done = r.Context().WaitFor(std::chrono::seconds(20));
    ended.set_value(done ? "cancelled" : "not cancelled");
    (void)w.Write("late");
  });
  server.Listen();
  std::thread serving([&] { (void)server.Serve(); });
  Conn active(server.Port());
  ASSERT_TRUE(active.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  started.get_future().wait();
  // The handler waits up to 20 s for its context, so the 100 ms are sure to run out while it is
  // still active.
  auto err = server.Shutdown(std::chrono::milliseconds(100));
  EXPECT_TRUE(errors::Is(err, context::ErrDeadlineExceeded));
  // Shutdown gave up waiting but left the request as it was. Closing cancels its context, which is
  // what wakes the handler's WaitFor.
  server.Close();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_EQ(f.get(), "cancelled");
  serving.join();
}

TEST(Server, ListenReportsATakenPort) {
  Server first("127.0.0.1:0", Echo());
  first.Listen();
  // Uses the port that the system has just given to first, which keeps listening, so the conflict
  // does not depend on a fixed port number being in use.
  Server second("127.0.0.1:" + std::to_string(first.Port()), Echo());
  try {
    second.Listen();
    FAIL() << "bound twice";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.Text(), "listen tcp 127.0.0.1:" + std::to_string(first.Port()) + ": bind: address already in use");
  }
  // A lone colon: every interface, a port the system picks.
  Server any(":", Echo());
  any.Listen();
  EXPECT_GT(any.Port(), 0);
  // The address stays as configured; the port that was picked is reported by Port alone.
  EXPECT_EQ(any.Addr(), ":");
  std::thread serving([&] { (void)any.Serve(); });
  EXPECT_EQ(testing::Do(any.Port(), "GET", "/").Status, 200);
  EXPECT_FALSE(any.Shutdown(std::chrono::seconds(10)));
  serving.join();
  Server bad(":abc", Echo());
  try {
    bad.Listen();
    FAIL() << "bound a named port that does not exist";
  } catch (const errors::Error& e) {
    // A port that is not a number is looked up as a service name, so the failure comes from the
    // lookup and not from bind, and the text names no address.
    EXPECT_EQ(e.Text(), "listen tcp: lookup tcp/abc: unknown port");
  }
}

}  // namespace
}  // namespace kestrune::platform::http
