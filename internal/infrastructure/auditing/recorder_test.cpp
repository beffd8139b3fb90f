/*
 * Drives the recorder with an in-memory store, two listeners and a fixed clock, then looks at what
 * was stored, what was logged and who was told. Each case builds its own Fixture, so no event or
 * log line leaks into the next. Both listeners append to vectors owned by the fixture, which makes
 * their order visible. The failure tests break the event, the store or a listener and expect
 * Record to return normally with one log line.
 */
#include "internal/infrastructure/auditing/recorder.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/infrastructure/auditing/testsupport/events.h"

namespace kestrune::infrastructure::auditing {
namespace {

namespace errors = platform::errors;
using testsupport::MemoryEvents;

// The fixture's clock returns this same instant on each call, so a stored CreatedAt can be
// compared for equality.
const timeutil::Time kNow = timeutil::Time::FromCivil(2024, 5, 6, 7, 8, 9, 123);

// Remembers what it was told, in a log shared with the other listeners, and
// may throw when noticed.
class Listener : public audit::Listener {
 public:
  // Holds references to calls and seen, so both vectors have to outlive the listener.
  Listener(std::string name, std::vector<std::string>& calls, std::vector<audit::Event>& seen)
      : name_(std::move(name)), calls_(calls), seen_(seen) {}
  // Adds one text per call to contexts, such as "live with a deadline Ada", or "live Ada" if the
  // context had no deadline.
  void Notice(const context::Context& ctx, const audit::Event& event) override {
    // What a listener's own writes would meet: whether its context still
    // runs, until when, and whose request it was.
    contexts.push_back(std::string(ctx.Done() ? "ended" : "live") + (ctx.Deadline() ? " with a deadline " : " ") +
                       audit::OriginOf(ctx).Actor.Name);
    calls_.push_back(name_);
    seen_.push_back(event);
    // Thrown last, so a listener that breaks still shows up in calls and seen.
    if (throws_) throw std::runtime_error(name_ + " broke");
  }
  void Throws() { throws_ = true; }
  // Kept per listener, unlike calls and seen, so a test can check the context each one was given.
  std::vector<std::string> contexts;

 private:
  std::string name_;
  std::vector<std::string>& calls_;
  std::vector<audit::Event>& seen_;
  bool throws_ = false;
};

// Member order matters: calls and seen come before the listeners that refer to them, and the store
// before the recorder that takes it.
struct Fixture {
  std::shared_ptr<MemoryEvents> store = std::make_shared<MemoryEvents>();
  std::vector<std::string> lines;
  std::vector<std::string> calls;
  std::vector<audit::Event> seen;
  std::shared_ptr<Listener> history = std::make_shared<Listener>("history", calls, seen);
  std::shared_ptr<Listener> webhooks = std::make_shared<Listener>("webhooks", calls, seen);
  // The logger captures this, so a Fixture has to stay where it was built.
  Recorder recorder{store, [] { return kNow; }, [this](std::string_view l) { lines.emplace_back(l); }};
  Fixture() { recorder.Subscribe({history, webhooks}); }
};

// Leaves actor, source, address and user agent alone, so that Record has to take them from the
// origin.
audit::Event validEvent() {
  audit::Event e = audit::NewEvent("user.register", audit::CategoryUsers);
  e.Target = audit::NewTarget("user", "7", "ada");
  return e;
}

context::Context keyOrigin() {
  return audit::WithOrigin(context::Background(), audit::ActorAPIKey, 12u, "deploy key", audit::SourceAPIKey,
                           "203.0.113.9", "curl/8");
}

context::Context userOrigin() {
  return audit::WithOrigin(context::Background(), audit::ActorUser, 3u, "Ada", audit::SourceWeb, "198.51.100.4",
                           "Firefox");
}

TEST(Recorder, CompletesTheEventFromTheOrigin) {
  struct Case {
    std::string name;
    std::function<context::Context()> ctx;
    std::function<void(audit::Event&)> prepare;
    audit::Actor actor;
    std::string source;
    std::optional<std::string> ip;
    std::optional<std::string> userAgent;
  };
  std::vector<Case> cases = {
      {"api key", keyOrigin, [](audit::Event&) {}, audit::Actor{"api_key", 12u, "deploy key"}, "api_key", "203.0.113.9",
       "curl/8"},
      {"signed-in person", userOrigin, [](audit::Event&) {}, audit::Actor{"user", 3u, "Ada"}, "web", "198.51.100.4",
       "Firefox"},
      {"caller's own values stay", keyOrigin,
       [](audit::Event& e) {
         // All four values differ from those of keyOrigin, so an overwrite by the origin would
         // show.
         e.Actor = audit::Actor{"system", std::nullopt, "System"};
         e.Source = "system";
         e.IP = "10.0.0.1";
         e.UserAgent = "cron";
       },
       audit::Actor{"system", std::nullopt, "System"}, "system", "10.0.0.1", "cron"},
      {"no client address stays absent",
       [] {
         // The empty address and user agent given here have to arrive as absent values, not as
         // empty strings.
         return audit::WithOrigin(context::Background(), audit::ActorAnonymous, std::nullopt, "", audit::SourceWeb, "",
                                  "");
       },
       [](audit::Event&) {}, audit::Actor{"anonymous", std::nullopt, ""}, "web", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    audit::Event e = validEvent();
    // The time is the one value a caller cannot keep: 1999 goes in and kNow has to come out, even
    // in the case where the other values stay.
    e.CreatedAt = timeutil::Time::FromCivil(1999, 1, 1);
    c.prepare(e);
    f.recorder.Record(c.ctx(), e);
    auto stored = f.store->Events();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].Actor, c.actor);
    EXPECT_EQ(stored[0].Source, c.source);
    EXPECT_EQ(stored[0].IP, c.ip);
    EXPECT_EQ(stored[0].UserAgent, c.userAgent);
    EXPECT_EQ(stored[0].CreatedAt, kNow);
    EXPECT_TRUE(f.lines.empty());
    ASSERT_EQ(f.seen.size(), 2u);
    // Listeners get the completed event, not the one with the store's id.
    EXPECT_EQ(f.seen[0].ID, 0u);
    EXPECT_EQ(f.seen[0].Actor, c.actor);
  }
}

TEST(Recorder, CutsNamesToTheirFirst255CodePoints) {
  std::string ae = "\xC3\xA6";  // æ, two bytes
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // Two-byte letters tell code points from bytes: s255 is 510 bytes long, and a cut at 255 bytes
  // would keep 127 letters and half of the next. s300 adds 45 more characters, which have to go.
  std::string s255, s300;
  for (int i = 0; i < 255; i++) s255 += ae;
  s300 = s255;
  for (int i = 0; i < 45; i++) s300 += "x";
  // The last row's literals are split before "b" because it is a hex digit and would be taken into
  // the escape before it.
  std::vector<Case> cases = {
      {"300 characters", s300, s255},
      {"exactly 255", s255, s255},
      {"invalid bytes become replacement characters",
       "a\xFF\xFE"
       "b",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    audit::Event e = validEvent();
    e.Target.Name = c.in;
    // The actor is filled in here so that the long name is the one cut, not replaced by the
    // origin's "Ada".
    e.Actor = audit::Actor{"user", 1u, c.in};
    f.recorder.Record(userOrigin(), e);
    auto stored = f.store->Events();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].Target.Name, c.want);
    EXPECT_EQ(stored[0].Actor.Name, c.want);
  }
}

TEST(Recorder, DropsInvalidEventsWithoutTellingListeners) {
  struct Case {
    std::string name;
    std::function<void(audit::Event&)> spoil;
  };
  // Each row spoils one field of an otherwise valid event, so the refusal can have no other cause.
  std::vector<Case> cases = {
      {"empty action", [](audit::Event& e) { e.Action = ""; }},
      {"action of 65 bytes", [](audit::Event& e) { e.Action = std::string(65, 'a'); }},
      {"unknown category", [](audit::Event& e) { e.Category = "gardening"; }},
      {"unknown outcome", [](audit::Event& e) { e.Outcome = "maybe"; }},
      {"unknown source", [](audit::Event& e) { e.Source = "fax"; }},
      {"unknown actor type", [](audit::Event& e) { e.Actor.Type = "robot"; }},
      {"failure reason of 256 bytes", [](audit::Event& e) { e.FailureReason = std::string(256, 'r'); }},
      {"unknown change kind",
       [](audit::Event& e) {
         e.Changes.push_back(audit::Change{"title", "html", {}, {}, {}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    audit::Event e = validEvent();
    c.spoil(e);
    f.recorder.Record(userOrigin(), e);
    EXPECT_TRUE(f.store->Events().empty());
    EXPECT_TRUE(f.calls.empty());
    ASSERT_EQ(f.lines.size(), 1u);
    // The action is logged as it came: an empty one leaves two blanks in a row, as in "dropped the
    // event".
    EXPECT_EQ(f.lines[0], "audit: dropped the " + e.Action + " event: invalid activity event");
  }
}

TEST(Recorder, AFailingStoreIsLoggedAndTheListenersStillRun) {
  Fixture f;
  // An error value from the store counts as a failed write, after which the listeners are still
  // told; compare Fault below.
  f.store->Fail(errors::New("database is locked"));
  f.recorder.Record(userOrigin(), validEvent());
  EXPECT_EQ(f.lines, std::vector<std::string>{"audit: failed to write the user.register event: database is locked"});
  EXPECT_EQ(f.calls, (std::vector<std::string>{"history", "webhooks"}));
}

// The client went away after its change was made (its request's context has
// ended): the event is still stored, and the listeners still run with the
// request's origin under a context of their own that ends later.
TEST(Recorder, AnEndedRequestStillStoresTheEventAndRunsTheListeners) {
  Fixture f;
  auto [request, cancel] = context::WithCancel(userOrigin());
  // Cancelled before Record, so the store would refuse the write if it were handed the request's
  // own context.
  cancel();
  f.recorder.Record(request, validEvent());
  // The message is built only when the expectation fails, and then lines has a front element.
  EXPECT_TRUE(f.lines.empty()) << f.lines.front();
  ASSERT_EQ(f.store->Events().size(), 1u);
  EXPECT_EQ(f.store->Events()[0].Actor.Name, "Ada");
  EXPECT_EQ(f.calls, (std::vector<std::string>{"history", "webhooks"}));
  EXPECT_EQ(f.history->contexts, std::vector<std::string>{"live with a deadline Ada"});
  EXPECT_EQ(f.webhooks->contexts, std::vector<std::string>{"live with a deadline Ada"});
}

TEST(Recorder, AFaultingListenerDoesNotStopTheNext) {
  Fixture f;
  // The first listener is the one that throws, so the second entry in calls proves that the loop
  // went on.
  f.history->Throws();
  f.recorder.Record(userOrigin(), validEvent());
  EXPECT_EQ(f.store->Events().size(), 1u);
  EXPECT_EQ(f.calls, (std::vector<std::string>{"history", "webhooks"}));
  EXPECT_EQ(f.lines, std::vector<std::string>{"audit: a listener of the user.register event panicked: history broke"});
}

TEST(Recorder, AFaultWhileStoringEndsTheCallQuietly) {
  Fixture f;
  // Makes Append throw a std::runtime_error instead of an error value. That ends the call before
  // the listeners, and the log says "panicked" rather than "failed to write".
  f.store->Fault();
  f.recorder.Record(userOrigin(), validEvent());
  EXPECT_TRUE(f.calls.empty());
  EXPECT_EQ(f.lines, std::vector<std::string>{"audit: writing the user.register event panicked: store exploded"});
}

}  // namespace
}  // namespace kestrune::infrastructure::auditing
