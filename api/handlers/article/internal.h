#pragma once
// The JSON records of the article answers, shared by the handlers of this
// folder.
#include <optional>

#include "api/handlers/article/article.h"
#include "api/pkg/schedulewire/schedulewire.h"
#include "platform/json/json.h"

namespace kestrune::api::handlers::article {

namespace json = platform::json;

// The keys every article answer starts with.
void writeBaseKeys(json::Writer& w, const domain::article::BodyFormat& format, bool signedIn,
                   const domain::article::Article& v);
// One language version of a story with its schedule.
void writeCoverage(json::Writer& w, const std::vector<useCases::CoverageEntry>& coverage);

// One row of the flat list.
struct listItemResponse {
  const domain::article::Article& Version;
  const domain::article::SEOSummary& SEO;
  const domain::article::BodyFormat& Format;
  bool SignedIn;
  void writeKeys(json::Writer& w) const;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    writeKeys(w);
    w.EndObject();
  }
};

}  // namespace kestrune::api::handlers::article
