/*
 * Tests the request-scoped account helpers against a user store that counts its lookups, and the
 * 403 writer against a response recorder. No request here carries a token verdict, so LoadUser
 * uses the holder or asks the store directly.
 */
#include "api/pkg/access/access.h"

#include <gtest/gtest.h>

#include "api/middleware/testsupport/accounts.h"

namespace kestrune::api::pkg::access {
namespace {

TEST(Access, CallerOfWithoutCaller) {
  http::Request r;
  ContentCaller c = CallerOf(r);
  EXPECT_EQ(c.UserID, 0u);
  EXPECT_EQ(c.APIKeyID, 0u);
  EXPECT_FALSE(c.Grants.IsOwner());
  EXPECT_TRUE(c.Grants.Effective().empty());

  role::Role owner = role::BuiltInRoles()[0];
  r.SetContext(WithCaller(r.Context(), ContentCaller{4, owner.GrantSet(), 9}));
  c = CallerOf(r);
  EXPECT_EQ(c.UserID, 4u);
  EXPECT_EQ(c.APIKeyID, 9u);
  EXPECT_TRUE(c.Grants.IsOwner());
}

TEST(Access, LoadUserAsksOncePerRequestAndID) {
  testsupport::Users users;
  users.Put(testsupport::MakeUser(1, "ada"));
  users.Put(testsupport::MakeUser(2, "bob"));

  http::Request held = WithCurrentUser(http::Request{});
  EXPECT_EQ(LoadUser(users, held, 1).Username, "ada");
  // The holder is a shared pointer in the context, so held and again read the same remembered
  // account.
  http::Request again = WithCurrentUser(held);  // keeps the holder
  EXPECT_EQ(LoadUser(users, again, 1).Username, "ada");
  EXPECT_EQ(users.Lookups(), 1);
  // The holder keeps one account at a time: loading 2 replaces 1, and going back to 1 would cost a
  // third lookup.
  EXPECT_EQ(LoadUser(users, again, 2).Username, "bob");
  EXPECT_EQ(users.Lookups(), 2) << "another id is fetched";

  // A failure is remembered too.
  http::Request failing = WithCurrentUser(http::Request{});
  users.ResetLookups();
  EXPECT_THROW(LoadUser(users, failing, 7), errors::Error);
  // The second call rethrows the error stored by the first, which must still compare equal to the
  // sentinel.
  try {
    LoadUser(users, failing, 7);
    ADD_FAILURE();
  } catch (const errors::Error& err) {
    EXPECT_TRUE(err == user::ErrUserNotFound);
  }
  EXPECT_EQ(users.Lookups(), 1);

  // Without a holder nothing is remembered.
  http::Request plain;
  users.ResetLookups();
  LoadUser(users, plain, 1);
  LoadUser(users, plain, 1);
  EXPECT_EQ(users.Lookups(), 2);
}

TEST(Access, WriteIfMissingPermission) {
  http::ResponseRecorder rec;
  auto err = errors::Wrap("upload", errors::Make<role::MissingPermissionError>("media.upload"));
  EXPECT_TRUE(WriteIfMissingPermission(rec, err));
  EXPECT_EQ(rec.Code(), 403);
  EXPECT_EQ(rec.Body(), "missing_permission\n");
  EXPECT_EQ(rec.Result().Get("X-Missing-Permission"), "media.upload");
  EXPECT_EQ(rec.Result().Get("Content-Type"), "text/plain; charset=utf-8");

  http::ResponseRecorder other;
  // The bare sentinel is not a MissingPermissionError and has no key to name, so it is left to the
  // caller.
  EXPECT_FALSE(WriteIfMissingPermission(other, role::ErrMissingPermission));
  EXPECT_FALSE(WriteIfMissingPermission(other, errors::New("boom")));
  EXPECT_EQ(other.Body(), "");
  EXPECT_FALSE(other.Header().Has("X-Missing-Permission"));
}

}  // namespace
}  // namespace kestrune::api::pkg::access
