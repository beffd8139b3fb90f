#pragma once
// Removing and relocating article versions: one version, a whole story, and
// a story moved to another site. The story operations run in one
// transaction that locks the site rows of the story (and of the
// destination) in ascending id order and re-reads the versions after every
// lock until the set of sites holds still.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/domain/access/access.h"
#include "internal/domain/article/article.h"
#include "internal/domain/article/repository.h"
#include "internal/domain/audit/audit.h"
#include "internal/domain/site/site.h"
#include "internal/domain/transaction/transaction.h"
#include "platform/context/context.h"

namespace kestrune::infrastructure::useCases {

struct DeleteStoryCommand {
  uint32_t StoryID = 0;
  domain::access::ContentCaller Caller;
};

struct MoveStoryCommand {
  uint32_t StoryID = 0;
  // The destination site's key.
  std::string SiteKey;
  domain::access::ContentCaller Caller;
  // The version the move leaves to the follow-up step; 0 for none.
  uint32_t SkipArticleID = 0;
};

struct MoveStoryResult {
  uint32_t StoryID = 0;
  domain::site::Site Site;
  // The versions the caller may read, in creation order.
  std::vector<uint32_t> ArticleIDs;
};

// Runs inside the move's transaction, after the other versions moved.
using FollowUp = std::function<void(const domain::transaction::Repositories&)>;

class StoryMover {
 public:
  virtual ~StoryMover() = default;
  virtual MoveStoryResult MoveStoryThen(const platform::context::Context& ctx, const MoveStoryCommand& cmd,
                                        const FollowUp& followUp) = 0;
};

// MissingPermissionError "content.update" at the first version whose
// creator "content.update" does not cover.
void requireUpdateOnAll(const domain::access::ContentCaller& caller,
                        const std::vector<domain::article::Article>& versions);

// Locks the sites in ascending id order, each once.
void lockSites(const platform::context::Context& ctx, std::vector<uint32_t> siteIDs,
               const domain::transaction::Repositories& tx);

class DeleteArticleUseCase {
 public:
  DeleteArticleUseCase(std::shared_ptr<domain::article::Repository> articles,
                       std::shared_ptr<domain::audit::Recorder> recorder)
      : articleRepository_(std::move(articles)), recorder_(std::move(recorder)) {}

  void DeleteArticle(const platform::context::Context& ctx, uint32_t id, const domain::access::ContentCaller& caller);

 private:
  std::shared_ptr<domain::article::Repository> articleRepository_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
};

class DeleteStoryUseCase {
 public:
  DeleteStoryUseCase(std::shared_ptr<domain::transaction::Transactor> transactor,
                     std::shared_ptr<domain::article::Repository> articles,
                     std::shared_ptr<domain::audit::Recorder> recorder)
      : transactor_(std::move(transactor)), articles_(std::move(articles)), recorder_(std::move(recorder)) {}

  void DeleteStory(const platform::context::Context& ctx, const DeleteStoryCommand& cmd);

 private:
  std::shared_ptr<domain::transaction::Transactor> transactor_;
  std::shared_ptr<domain::article::Repository> articles_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
};

class MoveStoryUseCase final : public StoryMover {
 public:
  MoveStoryUseCase(std::shared_ptr<domain::transaction::Transactor> transactor,
                   std::shared_ptr<domain::article::Repository> articles,
                   std::shared_ptr<domain::audit::Recorder> recorder)
      : transactor_(std::move(transactor)), articles_(std::move(articles)), recorder_(std::move(recorder)) {}

  MoveStoryResult MoveStory(const platform::context::Context& ctx, const MoveStoryCommand& cmd) {
    return MoveStoryThen(ctx, cmd, nullptr);
  }
  MoveStoryResult MoveStoryThen(const platform::context::Context& ctx, const MoveStoryCommand& cmd,
                                const FollowUp& followUp) override;

 private:
  std::shared_ptr<domain::transaction::Transactor> transactor_;
  std::shared_ptr<domain::article::Repository> articles_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
};

}  // namespace kestrune::infrastructure::useCases
