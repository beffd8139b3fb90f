#pragma once
// Versions as the article use cases return them: the stored HTML body
// replaced by the requested format.
#include <vector>

#include "internal/domain/article/article.h"
#include "internal/domain/article/repository.h"

namespace kestrune::infrastructure::useCases {

// The version with its body rendered (a version handed over is not copied);
// the renderer's error is thrown instead.
domain::article::Article renderArticle(domain::article::BodyRenderer& renderer,
                                       const domain::article::BodyFormat& format, domain::article::Article version);

// Each version rendered, same order; the first error stops the work.
std::vector<domain::article::Article> renderArticles(domain::article::BodyRenderer& renderer,
                                                     std::vector<domain::article::Article> versions,
                                                     const domain::article::BodyFormat& format);

}  // namespace kestrune::infrastructure::useCases
