/*
 * Sends requests through a router with the guard in front of handlers that answer or throw, and
 * checks the recorded status and body, or the exception that comes out. The table cases and the
 * unwinding go through serve, which builds a fresh router for each request. The half-written
 * answer and the route marks need other handlers, so those tests build their own routers over the
 * same two-row table.
 */
#include "api/pkg/response/guard.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "api/pkg/response/response.h"
#include "platform/http/router.h"
#include "platform/sched/blocking.h"

namespace kestrune::api::pkg::response {
namespace {

namespace http = platform::http;
namespace errors = platform::errors;

const errors::Error ErrGone = errors::New("gone");
const errors::Error ErrBusy = errors::New("busy");

const std::vector<ErrorAnswer>& rows() {
  // Static because Table keeps a reference to the rows, which the guard still uses after this
  // function has returned.
  static const std::vector<ErrorAnswer> table = {
      {ErrGone, 404, "gone"},
      {ErrBusy, 409, "busy"},
  };
  return table;
}

struct Answer {
  int code;
  std::string body;
};

// One route, /things/{id}, behind the guard; the handler reads the id and
// then does what it is told.
Answer serve(const std::string& path, std::function<void()> then) {
  http::Router r;
  r.Use({Guard(Table(rows()))});
  r.Get("/things/{id}", [then](http::ResponseWriter& w, http::Request& req) {
    // The id is read before then runs, so a bad id answers 400 whatever then would have thrown.
    uint32_t id = IDParam(req);
    then();
    (void)w.Write(std::to_string(id));
  });
  http::Request req;
  req.Method = "GET";
  req.Path = path;
  http::ResponseRecorder w;
  r.ServeHTTP(w, req);
  return {w.Code(), w.Body()};
}

TEST(Guard, AnswersEachFailureThroughTheTable) {
  struct Case {
    const char* name;
    std::string path;
    std::function<void()> then;
    Answer want;
  };
  // 4294967295 is the largest value of 32 bits, so it is served; one more fails to parse and
  // answers 400, as x1 does. The error bodies end in the line feed http::Error adds, while the
  // served ones have none.
  const std::vector<Case> cases = {
      {"served", "/things/7", [] {}, {200, "7"}},
      {"the largest id", "/things/4294967295", [] {}, {200, "4294967295"}},
      {"an id past 32 bits", "/things/4294967296", [] {}, {400, std::string(BadID) + "\n"}},
      {"not a number", "/things/x1", [] {}, {400, std::string(BadID) + "\n"}},
      {"a row", "/things/1", [] { throw ErrGone; }, {404, "gone\n"}},
      {"a wrapped row", "/things/1", [] { throw errors::Wrap("load", ErrBusy); }, {409, "busy\n"}},
      {"no row", "/things/1", [] { throw errors::New("disk on fire"); }, {500, "Internal server error\n"}},
      {"not an Error", "/things/1", [] { throw std::runtime_error("bad_alloc"); }, {500, "Internal server error\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer got = serve(c.path, c.then);
    EXPECT_EQ(got.code, c.want.code);
    EXPECT_EQ(got.body, c.want.body);
  }
}

// A request tried at once unwinds through the guard to start over on a
// worker: the guard must neither answer it nor stop it.
TEST(Guard, LetsAnUnwindingPass) {
  EXPECT_THROW(serve("/things/1", [] { throw platform::sched::WouldWait(); }), platform::sched::WouldWait);
}

// A failure after part of the answer went out cannot be answered: it goes
// on to the server, which drops the connection.
TEST(Guard, ThrowsOnAFailureAfterTheAnswerBegan) {
  http::Router r;
  r.Use({Guard(Table(rows()))});
  r.Get("/half", [](http::ResponseWriter& w, http::Request&) {
    (void)w.Write("[1,");
    // ErrGone has a 404 row, but the bytes written above have already sent the status, so the
    // table is not asked.
    throw ErrGone;
  });
  http::Request req;
  req.Method = "GET";
  req.Path = "/half";
  http::ResponseRecorder w;
  EXPECT_THROW(r.ServeHTTP(w, req), errors::Error);
  EXPECT_EQ(w.Body(), "[1,");
}

// A mark must survive the router's guard alone and, on the /own routes, a second guard around the
// handler. The plain route shows that guarding adds no mark of its own.
TEST(Guard, KeepsEachRouteItsMark) {
  auto none = [](http::ResponseWriter&, http::Request&) {};
  http::Router r;
  r.Use({Guard(Table(rows()))});
  r.Get("/now", http::Immediate(none));
  r.Get("/tried", http::TryAtOnce(none));
  r.Get("/own/now", Guarded(Unexpected(), http::Immediate(none)));
  r.Get("/own/tried", Guarded(Unexpected(), http::TryAtOnce(none)));
  r.Get("/own/plain", Guarded(Unexpected(), none));
  EXPECT_TRUE(r.Immediate("GET", "/now"));
  EXPECT_TRUE(r.TriedAtOnce("GET", "/tried"));
  EXPECT_TRUE(r.Immediate("GET", "/own/now"));
  EXPECT_TRUE(r.TriedAtOnce("GET", "/own/tried"));
  EXPECT_FALSE(r.Immediate("GET", "/own/plain"));
  EXPECT_FALSE(r.TriedAtOnce("GET", "/own/plain"));
}

}  // namespace
}  // namespace kestrune::api::pkg::response
