/*
 * Describes an article version for the activity log; articleEvent takes its target from
 * articleTarget, so both name a version alike.
 */
#include "internal/infrastructure/useCases/articleTarget.h"

namespace kestrune::infrastructure::useCases {

namespace audit = domain::audit;

audit::Target articleTarget(const domain::article::Article& version) {
  return audit::NewTarget("article", std::to_string(version.ID), version.Title);
}

audit::Event articleEvent(std::string action, const domain::article::Article& version) {
  audit::Event e = audit::NewEvent(std::move(action), audit::CategoryArticles);
  e.Target = articleTarget(version);
  // Without a language the param is absent, not empty.
  if (!version.Lang.empty()) e.Params["lang"] = version.Lang;
  return e;
}

}  // namespace kestrune::infrastructure::useCases
