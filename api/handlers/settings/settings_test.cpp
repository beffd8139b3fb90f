/*
 * Drives the settings routes end to end through AdminServer, with real sessions and keys for users
 * of different roles. The first test covers the shape of the answer and who may read it; the
 * second covers refused bodies, a change without effect, a real change with its audit event, and a
 * refused role. The second is one sequence on one server, so its later checks depend on the state
 * left by the earlier requests.
 */
#include "api/handlers/settings/settings.h"

#include <gtest/gtest.h>

#include "api/handlers/testsupport/admin.h"
#include "api/pkg/response/response.h"

namespace kestrune::api::handlers::settings {
namespace {

namespace json = platform::json;
namespace response = pkg::response;
using testsupport::AdminServer;
using testsupport::Body;

// Returns the names in the object's own iteration order, which the expectation below lists
// alphabetically.
std::vector<std::string> keysOf(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.AsObject()) out.push_back(k);
  return out;
}

TEST(SettingsRoutes, ReadsTheRetentionWithSessionsAndKeys) {
  AdminServer s;
  auto owner = s.User("olive", true, "Owner");
  auto resp = s.Do("GET", "/v1/settings", s.SessionFor(owner.ID));
  ASSERT_EQ(resp.Status, 200) << resp.Body;
  // Compares the raw text because the parsed object does not keep the order in which members were
  // written. The expected prefix is 19 characters long, the opening brace included.
  EXPECT_EQ(resp.Body.substr(0, 19), R"({"version":"v1.2.3")") << "the version comes first";
  json::Value b = Body(resp);
  EXPECT_EQ(keysOf(b), (std::vector<std::string>{"activity_last_cleanup_at", "activity_last_cleanup_removed",
                                                 "activity_log_size_bytes", "activity_next_cleanup_at",
                                                 "activity_retention_days", "activity_retention_max_gb", "version"}));
  EXPECT_EQ(b.Find("activity_retention_days")->AsNumber(), 90);
  EXPECT_EQ(b.Find("activity_retention_max_gb")->AsNumber(), 0);
  EXPECT_TRUE(b.Find("activity_last_cleanup_at")->IsNull());
  // The accounts clock stands at 09:00 UTC: the next run is tomorrow's 03:00.
  EXPECT_EQ(b.Find("activity_next_cleanup_at")->AsString(), "2024-05-02T03:00:00Z");

  std::string key = s.KeyOf(owner.ID);
  EXPECT_EQ(s.Do("GET", "/v1/settings/", key).Status, 200);
  // The key belongs to an owner, so the 403 comes from the missing session and not from the role.
  auto patched = s.Do("PATCH", "/v1/settings/", key, R"({"activity_retention_days":30})");
  EXPECT_EQ(patched.Status, 403);
  EXPECT_EQ(patched.Body, std::string(response::SessionRequired) + "\n");
}

TEST(SettingsRoutes, OnlyAnOwnerChangesTheRetention) {
  AdminServer s;
  std::string owner = s.SessionFor(s.User("olive", true, "Owner").ID);
  std::string admin = s.SessionFor(s.User("adam", true, "Admin").ID);
  // Taken after the users and sessions exist, so events from that setup do not count.
  size_t mark = s.Events().size();

  // The first five fail on one member: a null, two values outside the lists, a string and a
  // fraction. "{}" names no setting, "[]" is not an object and the last is not JSON; all must give
  // the same plain 400.
  for (std::string body :
       {R"({"activity_retention_days":null})", R"({"activity_retention_days":7})", R"({"activity_retention_max_gb":2})",
        R"({"activity_retention_days":"30"})", R"({"activity_retention_days":30.5})", "{}", "[]", "nonsense"}) {
    auto resp = s.Do("PATCH", "/v1/settings", owner, body);
    EXPECT_EQ(resp.Status, 400) << body;
    EXPECT_EQ(resp.Body, std::string(response::BadBody) + "\n") << body;
  }
  auto same = s.Do("PATCH", "/v1/settings", owner, R"({"activity_retention_max_gb":0,"other":null2})");
  EXPECT_EQ(same.Status, 400) << "a body that is not JSON";
  // Zero is already the stored size limit, so the request succeeds without an event.
  same = s.Do("PATCH", "/v1/settings", owner, R"({"activity_retention_max_gb":0})");
  EXPECT_EQ(same.Status, 200) << same.Body;
  EXPECT_EQ(s.EventsSince(mark).size(), 0u) << "nothing changed";

  auto changed = s.Do("PATCH", "/v1/settings", owner, R"({"activity_retention_days":365,"unknown":1})");
  ASSERT_EQ(changed.Status, 200) << changed.Body;
  EXPECT_EQ(Body(changed).Find("activity_retention_days")->AsNumber(), 365);
  // Still counted from the first mark, so exactly one event also proves that none of the requests
  // before this change recorded one.
  auto events = s.EventsSince(mark);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Action, "system.activity_retention_changed");
  EXPECT_EQ(json::Marshal(json::Value(events[0].Params)), R"({"from":90,"to":365})");
  EXPECT_EQ(Body(s.Do("GET", "/v1/settings", owner)).Find("activity_retention_days")->AsNumber(), 365);

  // A valid body, so the refusal can come from the permission alone; the header names the one that
  // was missing.
  auto refused = s.Do("PATCH", "/v1/settings", admin, R"({"activity_retention_days":30})");
  EXPECT_EQ(refused.Status, 403);
  EXPECT_EQ(refused.Header.Get("X-Missing-Permission"), "system.edit_retention");
}

}  // namespace
}  // namespace kestrune::api::handlers::settings
