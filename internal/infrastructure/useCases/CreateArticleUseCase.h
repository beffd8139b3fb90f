#pragma once
// A new article: a new story with one offline version on a site, in a chosen
// or the site's default language, under a slug free on that site in that
// language, credited to the creator's own author.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/access/access.h"
#include "internal/domain/article/article.h"
#include "internal/domain/article/repository.h"
#include "internal/domain/audit/audit.h"
#include "internal/domain/author/author.h"
#include "internal/domain/localization/localization.h"
#include "internal/domain/site/site.h"
#include "internal/domain/transaction/transaction.h"
#include "platform/context/context.h"

namespace kestrune::infrastructure::useCases {

struct CreateArticleRequest {
  std::string Title;
  // HTML, stored as sent.
  std::string Body;
  // The format of the answer's body.
  domain::article::BodyFormat Format;
  // "" when none was sent.
  std::string Lang;
  // Absent: the default site.
  std::optional<std::string> SiteKey;
  domain::access::ContentCaller Caller;
};

// The language of a new version on a site with these rows; tag is
// normalised or "".
std::string chooseLanguage(const std::vector<domain::localization::Row>& rows, const std::string& tag);

// The creator's byline, or none when the user has no author.
std::vector<domain::author::Byline> creatorBylines(const platform::context::Context& ctx,
                                                   domain::author::Repository& authors, uint32_t userID);

class CreateArticleUseCase {
 public:
  CreateArticleUseCase(std::shared_ptr<domain::transaction::Transactor> transactor,
                       std::shared_ptr<domain::article::BodyRenderer> bodyRenderer,
                       std::shared_ptr<domain::audit::Recorder> recorder,
                       std::shared_ptr<domain::site::Repository> sites,
                       std::shared_ptr<domain::author::Repository> authors)
      : transactor_(std::move(transactor)),
        bodyRenderer_(std::move(bodyRenderer)),
        recorder_(std::move(recorder)),
        sites_(std::move(sites)),
        authors_(std::move(authors)) {}

  // The created version with its body rendered; MissingPermissionError,
  // ErrTitleLength, the language and site errors, ErrSlugTaken, or the
  // renderer's error (the version then stays created).
  domain::article::Article CreateArticle(const platform::context::Context& ctx, const CreateArticleRequest& req);

 private:
  domain::site::Site targetSite(const platform::context::Context& ctx, const CreateArticleRequest& req,
                                const domain::audit::Event& failed);
  domain::article::Article createInTransaction(const platform::context::Context& ctx, domain::article::Article draft,
                                               const std::string& tag);

  std::shared_ptr<domain::transaction::Transactor> transactor_;
  std::shared_ptr<domain::article::BodyRenderer> bodyRenderer_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
  std::shared_ptr<domain::site::Repository> sites_;
  std::shared_ptr<domain::author::Repository> authors_;
};

}  // namespace kestrune::infrastructure::useCases
