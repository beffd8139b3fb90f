#pragma once
// Sending a templated mail, and running mail work in the background.
#include <functional>
#include <string_view>

#include "platform/context/context.h"
#include "platform/json/json.h"

namespace kestrune::domain::mail {

namespace context = platform::context;
namespace json = platform::json;

// The mail templates.
inline constexpr std::string_view TemplateVerification = "verification";
inline constexpr std::string_view TemplatePasswordReset = "password-reset";
inline constexpr std::string_view TemplateVerifyNewEmail = "verify-new-email";
inline constexpr std::string_view TemplateEmailChangeNotice = "email-change-notice";
inline constexpr std::string_view TemplateInvitation = "invitation";
inline constexpr std::string_view TemplatePasskeyAdded = "passkey-added";
inline constexpr std::string_view TemplatePasskeyRemoved = "passkey-removed";
inline constexpr std::string_view TemplateAccountDeleted = "account-deleted";

// Implemented by the accounts layer.
class Repository {
 public:
  virtual ~Repository() = default;
  // Renders the named template with the data and sends it; blocks until the
  // server accepted the message or the attempt failed.
  virtual void Send(const context::Context& ctx, std::string_view to, std::string_view templateName,
                    const json::Object& data) = 0;
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Runs the job on a task of its own and returns at once; a job that fails
  // abnormally is logged with "panic in a background mail job:" and the value.
  virtual void Dispatch(std::function<void()> job) = 0;
};

}  // namespace kestrune::domain::mail
