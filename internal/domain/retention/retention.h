#pragma once
// The result of one personal data retention run.
#include <cstdint>

namespace kestrune::domain::retention {

struct Result {
  // Expired token revocations removed.
  int64_t RevokedSessions = 0;
  // Stale unverified accounts removed.
  int64_t UnverifiedUsers = 0;
  // Stale invites removed.
  int64_t Invites = 0;

  int64_t Total() const { return RevokedSessions + UnverifiedUsers + Invites; }
};

}  // namespace kestrune::domain::retention
