#pragma once
// The activity target and the prepared event of an article version.
#include <string>

#include "internal/domain/article/article.h"
#include "internal/domain/audit/audit.h"

namespace kestrune::infrastructure::useCases {

// Type "article", the version's id in decimal and its title.
domain::audit::Target articleTarget(const domain::article::Article& version);

// A success event in the "articles" category about the version, with a
// "lang" param when the version has a language; the recorder completes the
// rest from the request.
domain::audit::Event articleEvent(std::string action, const domain::article::Article& version);

}  // namespace kestrune::infrastructure::useCases
