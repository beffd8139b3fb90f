#pragma once
// Editing one article version (a partial update with an optional revision
// check) and publishing or unpublishing it. A site change of a version whose
// story holds versions the caller cannot see moves the whole story with it,
// in one transaction.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/access/access.h"
#include "internal/domain/article/article.h"
#include "internal/domain/article/repository.h"
#include "internal/domain/audit/audit.h"
#include "internal/domain/author/author.h"
#include "internal/domain/image/image.h"
#include "internal/domain/localization/localization.h"
#include "internal/domain/site/site.h"
#include "internal/infrastructure/useCases/storyUseCases.h"
#include "platform/context/context.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::useCases {

// The edit request: an absent field leaves the value unchanged; the two image
// ids may also be cleared.
struct UpdateArticleCommand {
  std::optional<std::string> Title;
  std::optional<uint32_t> IfRevision;
  std::optional<std::string> Body;
  std::optional<uint32_t> SiteID;
  std::optional<std::vector<uint32_t>> AuthorIDs;
  std::optional<std::string> Slug;
  std::optional<std::string> Excerpt;
  std::optional<std::string> SEOTitle;
  std::optional<std::string> SEODescription;
  domain::article::Nullable<uint32_t> CoverImageID;
  std::optional<std::string> CoverImageAlt;
  std::optional<std::string> SocialTitle;
  std::optional<std::string> SocialDescription;
  domain::article::Nullable<uint32_t> SocialImageID;
  std::optional<std::string> CanonicalURL;
  std::optional<bool> Noindex;
  std::optional<std::vector<std::string>> SEODismissed;
  domain::article::BodyFormat Format;

  // Every field copied; dismissed codes without repeats; Slug left unset.
  domain::article::Update toUpdate() const;
};

// Clears the schedule last seen on a version unless it changed meanwhile
// (at most 3 rounds). Gives the schedule cleared (or none) and the one now
// current (or none).
std::pair<std::optional<domain::article::Schedule>, std::optional<domain::article::Schedule>> clearSeenSchedule(
    const platform::context::Context& ctx, domain::article::Repository& articles, uint32_t id,
    domain::article::Schedule seen);

class UpdateArticleUseCase {
 public:
  using Clock = std::function<platform::timeutil::Time()>;

  UpdateArticleUseCase(std::shared_ptr<domain::article::Repository> articles,
                       std::shared_ptr<domain::article::BodyRenderer> bodyRenderer,
                       std::shared_ptr<domain::audit::Recorder> recorder,
                       std::shared_ptr<domain::site::Repository> sites,
                       std::shared_ptr<domain::author::Repository> authors,
                       std::shared_ptr<domain::image::Repository> images,
                       std::shared_ptr<domain::localization::Repository> localization,
                       std::shared_ptr<StoryMover> storyMover, Clock now)
      : articleRepository_(std::move(articles)),
        bodyRenderer_(std::move(bodyRenderer)),
        recorder_(std::move(recorder)),
        sites_(std::move(sites)),
        authors_(std::move(authors)),
        images_(std::move(images)),
        localization_(std::move(localization)),
        storyMover_(std::move(storyMover)),
        now_(std::move(now)) {}

  // The stored version after the edit, its body rendered.
  domain::article::Article Update(const platform::context::Context& ctx, uint32_t id,
                                  const domain::access::ContentCaller& caller, const UpdateArticleCommand& cmd);
  // Publishes (online true) or unpublishes the version.
  domain::article::Article UpdateIsOnline(const platform::context::Context& ctx, uint32_t id,
                                          const domain::access::ContentCaller& caller, bool online,
                                          const domain::article::BodyFormat& format);

 private:
  std::optional<std::string> resolveSlug(const platform::context::Context& ctx, const domain::article::Article& before,
                                         const UpdateArticleCommand& cmd, std::string& requested);
  void recordEdit(const platform::context::Context& ctx, const domain::article::Article& before,
                  const domain::article::Article& after, const std::optional<domain::site::Site>& destination);
  std::string imageLabel(const platform::context::Context& ctx, const std::optional<uint32_t>& id);

  std::shared_ptr<domain::article::Repository> articleRepository_;
  std::shared_ptr<domain::article::BodyRenderer> bodyRenderer_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
  std::shared_ptr<domain::site::Repository> sites_;
  std::shared_ptr<domain::author::Repository> authors_;
  std::shared_ptr<domain::image::Repository> images_;
  std::shared_ptr<domain::localization::Repository> localization_;
  std::shared_ptr<StoryMover> storyMover_;
  Clock now_;
};

}  // namespace kestrune::infrastructure::useCases
