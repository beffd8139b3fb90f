/*
 * Swaps the stored body of one or many article versions for what the renderer makes of it in the
 * requested format.
 */
#include "internal/infrastructure/useCases/renderArticleBody.h"

namespace kestrune::infrastructure::useCases {

namespace article = domain::article;

article::Article renderArticle(article::BodyRenderer& renderer, const article::BodyFormat& format,
                               article::Article version) {
  version.Body = renderer.Render(version.Body, format);
  return version;
}

std::vector<article::Article> renderArticles(article::BodyRenderer& renderer, std::vector<article::Article> versions,
                                             const article::BodyFormat& format) {
  // Bodies are replaced in the by-value list itself; a throw abandons it, so no half-rendered list
  // is returned.
  for (auto& v : versions) v.Body = renderer.Render(v.Body, format);
  return versions;
}

}  // namespace kestrune::infrastructure::useCases
