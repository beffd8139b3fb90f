#include "internal/infrastructure/useCases/renderArticleBody.h"

namespace kestrune::infrastructure::useCases {

namespace article = domain::article;

article::Article renderArticle(article::BodyRenderer& renderer, const article::BodyFormat& format,
                               const article::Article& version) {
  article::Article out = version;
  out.Body = renderer.Render(version.Body, format);
  return out;
}

std::vector<article::Article> renderArticles(article::BodyRenderer& renderer,
                                             const std::vector<article::Article>& versions,
                                             const article::BodyFormat& format) {
  std::vector<article::Article> out;
  out.reserve(versions.size());
  for (const auto& v : versions) out.push_back(renderArticle(renderer, format, v));
  return out;
}

}  // namespace kestrune::infrastructure::useCases
