#include "internal/infrastructure/auditing/recorder.h"

#include <exception>
#include <string>

#include "internal/domain/transaction/transaction.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::auditing {

namespace errors = platform::errors;
namespace text = platform::text;

namespace {

constexpr std::string_view kUnknownFault = "unknown fault";

}  // namespace

std::string cutRunes(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t count = 0; pos < s.size() && count < n; count++) {
    char32_t r;
    pos += text::DecodeRune(s, pos, r);
    text::AppendRune(out, r);
  }
  return out;
}

Recorder::Recorder(std::shared_ptr<audit::Repository> repository, Clock now, Logger logger)
    : repository_(std::move(repository)), now_(std::move(now)), logger_(std::move(logger)) {
  if (!logger_) logger_ = [](std::string_view line) { platform::log::Println(line); };
}

void Recorder::Subscribe(std::vector<std::shared_ptr<audit::Listener>> listeners) {
  for (auto& l : listeners) listeners_.push_back(std::move(l));
}

void Recorder::complete(const context::Context& ctx, audit::Event& event) const {
  audit::Origin origin = audit::OriginOf(ctx);
  if (event.Actor.Type.empty()) event.Actor = origin.Actor;
  if (event.Source.empty()) event.Source = origin.Source;
  if (!event.IP && !origin.IP.empty()) event.IP = origin.IP;
  if (!event.UserAgent && !origin.UserAgent.empty()) event.UserAgent = origin.UserAgent;
  event.CreatedAt = now_();
}

void Recorder::notifyOne(audit::Listener& listener, const context::Context& ctx, const audit::Event& event) const {
  const std::string panicked = "audit: a listener of the " + event.Action + " event panicked: ";
  try {
    listener.Notice(ctx, event);
  } catch (const std::exception& e) {
    logger_(panicked + errors::From(e).Text());
  } catch (...) {
    // A listener must not fail the change it hears of, nor keep the others
    // from hearing of it.
    logger_(panicked + std::string(kUnknownFault));
  }
}

void Recorder::panicked(const audit::Event& event, const std::string& fault) const {
  try {
    logger_("audit: writing the " + event.Action + " event panicked: " + fault);
  } catch (const std::exception&) {
    // Nothing is left to tell anyone.
  }
}

void Recorder::Record(const context::Context& request, audit::Event event) {
  try {
    // The event, and what the listeners keep of it, belong to a change that
    // has been made: a client that goes away now, or a request's deadline,
    // must not drop them half-way.
    const context::Context ctx = domain::transaction::AfterCommit(request);
    complete(ctx, event);
    event.Actor.Name = cutRunes(event.Actor.Name, kMaxNameRunes);
    event.Target.Name = cutRunes(event.Target.Name, kMaxNameRunes);
    try {
      event.Validate();
    } catch (const errors::Error& e) {
      logger_("audit: dropped the " + event.Action + " event: " + e.Text());
      return;
    }
    try {
      repository_->Append(ctx, event);
    } catch (const errors::Error& e) {
      // The listeners still run: the change itself happened.
      logger_("audit: failed to write the " + event.Action + " event: " + e.Text());
    }
    for (const auto& listener : listeners_) notifyOne(*listener, ctx, event);
  } catch (const std::exception& e) {
    panicked(event, errors::From(e).Text());
  } catch (...) {
    // Recording must not fail the change it records, which has been made.
    panicked(event, std::string(kUnknownFault));
  }
}

}  // namespace kestrune::infrastructure::auditing
