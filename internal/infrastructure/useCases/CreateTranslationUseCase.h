#pragma once
// A new language version of an existing story: an offline draft on the
// story's site, in a language the site has enabled and the story does not
// hold yet, empty or copied from another version of the same story.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/access/access.h"
#include "internal/domain/article/article.h"
#include "internal/domain/article/repository.h"
#include "internal/domain/audit/audit.h"
#include "internal/domain/localization/localization.h"
#include "internal/domain/transaction/transaction.h"
#include "platform/context/context.h"

namespace kestrune::infrastructure::useCases {

struct CreateTranslationCommand {
  // The version to translate; 0 when StoryID is given.
  uint32_t ArticleID = 0;
  // The story to add a language to; 0 when ArticleID is given.
  uint32_t StoryID = 0;
  std::string Lang;
  std::string Title;
  // Absent is an invalid request.
  std::optional<bool> Copy;
  // Only with Copy true; absent copies from the base version.
  std::optional<uint32_t> SourceArticleID;
  domain::article::BodyFormat Format;
  domain::access::ContentCaller Caller;
};

class CreateTranslationUseCase {
 public:
  CreateTranslationUseCase(std::shared_ptr<domain::transaction::Transactor> transactor,
                           std::shared_ptr<domain::article::Repository> articles,
                           std::shared_ptr<domain::localization::Repository> localization,
                           std::shared_ptr<domain::article::BodyRenderer> bodyRenderer,
                           std::shared_ptr<domain::audit::Recorder> recorder)
      : transactor_(std::move(transactor)),
        articles_(std::move(articles)),
        localization_(std::move(localization)),
        bodyRenderer_(std::move(bodyRenderer)),
        recorder_(std::move(recorder)) {}

  // The created version with its body rendered in the command's format.
  domain::article::Article CreateTranslation(const platform::context::Context& ctx,
                                             const CreateTranslationCommand& cmd);

 private:
  struct translationPlan {
    domain::article::Article base;
    std::string tag;
    std::string title;
    uint32_t sourceID = 0;
    bool copy = false;
  };

  void resolveBase(const platform::context::Context& ctx, const CreateTranslationCommand& cmd,
                   domain::article::Article& base, std::vector<domain::article::Article>& story);
  translationPlan plan(const platform::context::Context& ctx, const CreateTranslationCommand& cmd,
                       const domain::article::Article& base, const std::vector<domain::article::Article>& story);
  void checkLanguage(const platform::context::Context& ctx, const domain::access::ContentCaller& caller,
                     const domain::article::Article& base, const std::vector<domain::article::Article>& story,
                     const std::string& tag);
  domain::article::Article createInTransaction(const platform::context::Context& ctx, const translationPlan& p,
                                               const domain::access::ContentCaller& caller);

  std::shared_ptr<domain::transaction::Transactor> transactor_;
  std::shared_ptr<domain::article::Repository> articles_;
  std::shared_ptr<domain::localization::Repository> localization_;
  std::shared_ptr<domain::article::BodyRenderer> bodyRenderer_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
};

}  // namespace kestrune::infrastructure::useCases
