#pragma once
// How a refused or failed operation reaches the activity log: a copy of the
// event the use case prepared, with outcome "failed" and a sentence a person
// can read instead of the error's own text. The sentence comes from the
// first row whose cause the error is (or wraps); a few errors that only say
// "there is no such thing" are never recorded.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "internal/domain/audit/audit.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace kestrune::infrastructure::useCases {

namespace audit = domain::audit;
namespace context = platform::context;
namespace errors = platform::errors;

struct failureReason {
  errors::Error cause;
  std::string reason;
};

// Used when no row matches.
inline constexpr std::string_view kFallbackFailureReason = "Something went wrong on our side. Please try again.";
// Used for a write whose client left before its answer: nobody failed, the
// request was given up.
inline constexpr std::string_view kAbandonedFailureReason =
    "The request was abandoned by its client before it finished.";

// The shared rows, in the order they are tried.
const std::vector<failureReason>& failureReasons();
// Errors whose failures recordFailure never records.
const std::vector<errors::Error>& quietFailures();

// The reason of the first row matching err: the extra rows first, then the
// shared ones; the fallback sentence when none matches.
std::string reasonFor(const errors::Error& err, const std::vector<failureReason>& extra = {});

// Whether err is (or wraps) the cancellation of the request's context: its
// client left before the answer.
bool abandonedByClient(const errors::Error& err);

// err, marked as having come before the work changed anything (see
// domain::transaction::NotBegun); for a write's reads ahead of its change.
errors::Error beforeChange(const errors::Error& err);

// Records the prepared event as failed with reasonFor's sentence, unless err
// is one of the quiet failures. A request abandoned by its client is
// recorded with kAbandonedFailureReason, and only when its change may have
// begun: abandoned before it (the error says so, see beforeChange), it
// changed nothing and leaves no trace.
void recordFailure(const context::Context& ctx, audit::Recorder& recorder, const errors::Error& err,
                   const std::vector<failureReason>& extra, audit::Event event);

// Runs work and gives back what it returns; when work fails, calls
// record(err) with the failure and throws the failure on (record may add to
// it, e.g. join the failure of an undo step). An errors::Unwind
// is no std::exception: a request that starts over on a worker passes
// through unrecorded and records its outcome once, where it ends.
template <typename Work, typename Record>
decltype(auto) onFailure(Work&& work, Record&& record) {
  try {
    return std::forward<Work>(work)();
  } catch (const std::exception& e) {
    errors::Error err = errors::From(e);
    record(err);
    throw err;
  }
}

// The shape of most writes: work, which may fill in the prepared event
// (its target, its parameters) as it goes and records it on success; on
// failure the event as it stands then is recorded as failed (recordFailure)
// and the failure thrown on.
template <typename Work>
decltype(auto) recordingFailure(const context::Context& ctx, audit::Recorder& recorder, const audit::Event& event,
                                Work&& work, const std::vector<failureReason>& extra = {}) {
  return onFailure(std::forward<Work>(work),
                   [&](const errors::Error& err) { recordFailure(ctx, recorder, err, extra, event); });
}

}  // namespace kestrune::infrastructure::useCases
