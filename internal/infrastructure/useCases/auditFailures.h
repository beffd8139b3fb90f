#pragma once
// How a refused or failed operation reaches the activity log: a copy of the
// event the use case prepared, with outcome "failed" and a sentence a person
// can read instead of the error's own text. The sentence comes from the
// first row whose cause the error is (or wraps); a few errors that only say
// "there is no such thing" are never recorded.
#include <string>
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

// The shared rows, in the order they are tried.
const std::vector<failureReason>& failureReasons();
// Errors whose failures recordFailure never records.
const std::vector<errors::Error>& quietFailures();

// The reason of the first row matching err: the extra rows first, then the
// shared ones; the fallback sentence when none matches.
std::string reasonFor(const errors::Error& err, const std::vector<failureReason>& extra = {});

// Records the prepared event as failed with reasonFor's sentence, unless err
// is one of the quiet failures.
void recordFailure(const context::Context& ctx, audit::Recorder& recorder, const errors::Error& err,
                   const std::vector<failureReason>& extra, audit::Event event);

}  // namespace kestrune::infrastructure::useCases
