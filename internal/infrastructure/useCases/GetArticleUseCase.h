#pragma once
// Reading one article version, and the editorial description that goes with
// every version an article route answers: what the caller may do with it,
// the other languages of its story, its source and what is missing.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/access/access.h"
#include "internal/domain/article/article.h"
#include "internal/domain/article/repository.h"
#include "internal/domain/localization/localization.h"
#include "platform/context/context.h"

namespace kestrune::infrastructure::useCases {

class GetArticleUseCase {
 public:
  GetArticleUseCase(std::shared_ptr<domain::article::Repository> articles,
                    std::shared_ptr<domain::article::BodyRenderer> bodyRenderer)
      : articleRepository_(std::move(articles)), bodyRenderer_(std::move(bodyRenderer)) {}

  // ErrArticleNotFound also for a version the caller may not read.
  domain::article::Article GetArticle(const platform::context::Context& ctx, uint32_t id,
                                      const domain::article::BodyFormat& format,
                                      const domain::access::ContentCaller& caller);

 private:
  std::shared_ptr<domain::article::Repository> articleRepository_;
  std::shared_ptr<domain::article::BodyRenderer> bodyRenderer_;
};

// One readable version of a story with its schedule.
struct CoverageEntry {
  domain::article::Translation Translation;
  std::optional<domain::article::Schedule> Schedule;
};

struct ArticleDescription {
  std::vector<std::string> Capabilities;
  std::vector<CoverageEntry> Coverage;
  std::optional<domain::article::Source> Source;
  bool SourceUnavailable = false;
  std::vector<std::string> MissingLangs;
  bool ExcludedFromPublic = false;
  bool PartialView = false;
};

// The coverage entry of a version among the described ones (a source id is
// kept only when that source is among them).
CoverageEntry coverageEntryOf(const domain::access::ContentCaller& caller, const domain::article::Article& version,
                              const std::vector<domain::article::Article>& described,
                              const std::vector<domain::localization::Row>& rows);
// Whether the version stays off the public surfaces: no language, or one its
// site has not enabled.
bool excludedFromPublic(const domain::article::Article& version, const std::vector<domain::localization::Row>& rows);
// The enabled languages of the site that none of the versions holds, the
// default first; empty when the caller may not create or no version has a
// language.
std::vector<std::string> missingLanguages(const std::vector<domain::article::Article>& versions,
                                          const std::vector<domain::localization::Row>& rows, bool mayCreate);

class DescribeArticleUseCase {
 public:
  DescribeArticleUseCase(std::shared_ptr<domain::article::Repository> articles,
                         std::shared_ptr<domain::localization::Repository> localization)
      : articles_(std::move(articles)), localization_(std::move(localization)) {}

  ArticleDescription Describe(const platform::context::Context& ctx, const domain::access::ContentCaller& caller,
                              const domain::article::Article& version);

 private:
  std::shared_ptr<domain::article::Repository> articles_;
  std::shared_ptr<domain::localization::Repository> localization_;
};

}  // namespace kestrune::infrastructure::useCases
