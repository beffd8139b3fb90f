#pragma once
// The caller of a request as the permission checks resolved it, the
// readers of the signed-in user and its grants that let several middleware
// share the request's one read of them, the refusal for a missing permission, and the two account
// services these rest on (implemented by the accounts subsystem).
#include <cstdint>
#include <string_view>

#include "internal/domain/access/access.h"
#include "internal/domain/role/role.h"
#include "internal/domain/user/user.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace kestrune::api::pkg::access {

namespace http = platform::http;
namespace context = platform::context;
namespace errors = platform::errors;
namespace role = domain::role;
namespace user = domain::user;

// The shared types live below the use cases; the HTTP layer names them here.
using ContentCaller = domain::access::ContentCaller;
using UserGetter = domain::access::UserGetter;
using PermissionChecker = domain::access::PermissionChecker;

context::Context WithCaller(const context::Context& ctx, ContentCaller caller);
// The stored caller, or the zero caller.
ContentCaller CallerOf(const http::Request& r);

// The request itself when it already holds a user holder, else a copy whose
// context holds a fresh one.
http::Request WithCurrentUser(const http::Request& r);
// The account id as the request's verdict read it with its session or key
// check (throws user::ErrUserNotFound when there is none); else GetUser of
// users for id, asked at most once per request and id when the request
// holds a holder (a failure is remembered as well), throwing what GetUser
// throws.
user::User LoadUser(UserGetter& users, const http::Request& r, uint32_t id);
// The grants of u's role as the verdict read them with u's account; else
// Grants of permissions, read afresh.
role::GrantSet LoadGrants(PermissionChecker& permissions, const http::Request& r, const user::User& u);

// 403 "missing_permission" with X-Missing-Permission naming key.
void WriteMissingPermission(http::ResponseWriter& w, std::string_view key);
// Writes the 403 refusal and gives true when err is or wraps a
// MissingPermissionError; otherwise writes nothing and gives false.
bool WriteIfMissingPermission(http::ResponseWriter& w, const errors::Error& err);

}  // namespace kestrune::api::pkg::access
