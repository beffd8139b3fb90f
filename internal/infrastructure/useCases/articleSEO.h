#pragma once
// The SEO rules of a language version: the measurement of its body, the
// description a reader gets, the suggestions and the status they add up to;
// the check of a draft laid over a stored version, and the refresh of the
// summaries that writes left stale. The rules advise; they never block a
// save or a publication.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/domain/access/access.h"
#include "internal/domain/article/article.h"
#include "internal/domain/article/repository.h"
#include "internal/domain/article/seo.h"
#include "internal/domain/image/image.h"
#include "internal/domain/localization/localization.h"
#include "internal/domain/site/site.h"
#include "internal/infrastructure/useCases/ListArticlesUseCase.h"
#include "platform/context/context.h"

namespace kestrune::infrastructure::useCases {

// What the rules read of a body. Length counts the characters of the text
// alone; PlainText has one space wherever a block began or ended.
struct bodyAnalysis {
  std::string PlainText;
  int64_t Length = 0;
  bool HasSubheading = false;
  int64_t ImagesWithoutAlt = 0;
};

// The stored body read as an HTML fragment; text of script and style is
// left out.
bodyAnalysis analyzeBody(std::string_view body);

// The text up to the first '.', '!' or '?' that ends it or is followed by a
// space; the whole text when there is none.
std::string firstSentence(std::string_view text);

// Where a description came from.
inline constexpr std::string_view kDescriptionSEO = "seo_description";
inline constexpr std::string_view kDescriptionExcerpt = "excerpt";
inline constexpr std::string_view kDescriptionBody = "body";
inline constexpr std::string_view kDescriptionSite = "site";
inline constexpr std::string_view kDescriptionNone = "none";

struct seoDescription {
  std::string Text;
  std::string Source;
};

// The version's own description, its excerpt, the first sentence of its
// body, then (only when useSiteText) the site's default description.
seoDescription resolveDescription(const bodyAnalysis& body, bool useSiteText, const domain::article::Article& version,
                                  const domain::site::Site& site);

// The site's default description is written in the site's default
// language: it stands in only for versions without a language or in that
// language.
bool useSiteTextFor(const domain::article::Article& version, std::string_view confirmedDefaultTag);

// Every suggestion the rules make, in rule order, before dismissals.
std::vector<domain::article::SEOSuggestion> rawSuggestions(const bodyAnalysis& body, bool useSiteText,
                                                           const domain::article::Article& version,
                                                           const domain::site::Site& site);

struct seoAssessment {
  std::string Status;
  std::vector<domain::article::SEOSuggestion> Suggestions;
};

// The suggestions left after the version's dismissals and the status:
// hidden for a noindex version, else suggestions or ready.
seoAssessment assessSEO(bool useSiteText, const domain::article::Article& version, const domain::site::Site& site);

// The draft values of one check; an absent field keeps the stored value.
struct CheckArticleSEOCommand {
  std::optional<std::string> Body;
  // Empty: the slug generated from the stored title.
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
};

class CheckArticleSEOUseCase {
 public:
  CheckArticleSEOUseCase(std::shared_ptr<domain::article::Repository> articles,
                         std::shared_ptr<domain::site::Repository> sites,
                         std::shared_ptr<domain::image::Repository> images,
                         std::shared_ptr<domain::localization::Repository> localization)
      : articleRepository_(std::move(articles)),
        sites_(std::move(sites)),
        images_(std::move(images)),
        localization_(std::move(localization)) {}

  // Judges the draft without saving it and says whether its slug is free.
  // MissingPermissionError without any read scope on articles;
  // ErrArticleNotFound for a version the caller may not read; the slug,
  // canonical address and image errors of the draft.
  domain::article::SEOCheck Check(const platform::context::Context& ctx, uint32_t id,
                                  const domain::access::ContentCaller& caller, const CheckArticleSEOCommand& cmd);

 private:
  std::shared_ptr<domain::article::Repository> articleRepository_;
  std::shared_ptr<domain::site::Repository> sites_;
  std::shared_ptr<domain::image::Repository> images_;
  std::shared_ptr<domain::localization::Repository> localization_;
};

// Recomputes the stale summaries in batches of 500 by id. A caller that
// arrives while a refresh runs goes on without waiting for it: the run under
// way stores what was stale when it began, and storing is a write, which
// under a stream of edits waits its turn behind them; listings that waited
// for it would stall every reader behind the writers. So a listing shows
// summaries at most one run old, and one caller at a time does the work.
// The seo_version guard of StoreSEO keeps a summary computed from data that
// changed meanwhile from being stored.
//
// A listing's run goes on a thread of the refresher's own, and the listing
// waits for it at most listingWait: its stores queue behind the writers as
// long as a write does, and a run after a stream of writes with no listing
// has thousands of summaries to make (seconds of work). The listing that
// begins such a run then shows the summaries stored so far, and the ones
// after the run show its work. An editor going back to the list after a
// save, with nobody else writing, finds the run done well within the wait.
//
// When callers came during the last run, listings are overlapping, and runs
// started back to back would store every edit's summary on its own, each
// store one more turn in the writers' queue: the next run then starts no
// sooner than kCrowdedInterval after the last one began, so that one store
// takes what came meanwhile. A caller alone, such as an editor going back to
// the list after a save, always gets a run of its own.
class RefreshArticleSEOUseCase : public StaleSEORefresher {
 public:
  static constexpr int64_t kBatchSize = 500;
  static constexpr std::chrono::milliseconds kCrowdedInterval{100};
  // A listing that waited longer would be slower than the readers' goal
  // beside writers (250 ms for the slowest read) allows, with its page
  // still to read; a run of a few summaries on a quiet server takes a few
  // milliseconds.
  static constexpr std::chrono::milliseconds kListingWait{50};
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  RefreshArticleSEOUseCase(std::shared_ptr<domain::article::SEOIndex> index,
                           std::shared_ptr<domain::site::Repository> sites,
                           std::shared_ptr<domain::localization::Repository> localization,
                           Clock now = std::chrono::steady_clock::now,
                           std::chrono::milliseconds listingWait = kListingWait);
  // Stops a listing's run under way at its next statement and waits for
  // its thread.
  ~RefreshArticleSEOUseCase() override;

  // The whole run on the caller's thread, its first error thrown (start-up).
  void RefreshStale(const platform::context::Context& ctx);
  // A run on the refresher's thread, waited for at most listingWait; its
  // error is thrown when it ends within the wait.
  void RefreshForListing(const platform::context::Context& ctx) override;

 private:
  struct Run;
  // Whether this caller is to run; sets running_.
  bool begin();
  void run(const platform::context::Context& ctx);
  // The thread's work: the run, then running_ cleared.
  void runListed(const std::shared_ptr<Run>& made);

  std::shared_ptr<domain::article::SEOIndex> index_;
  std::shared_ptr<domain::site::Repository> sites_;
  std::shared_ptr<domain::localization::Repository> localization_;
  Clock now_;
  const std::chrono::milliseconds listingWait_;

  std::atomic<bool> running_{false};
  // Set by the callers that found a run under way.
  std::atomic<bool> overlapped_{false};
  // Read and written only by the caller that set running_.
  std::optional<std::chrono::steady_clock::time_point> lastStart_;

  // The listings' runs: done when the refresher goes.
  platform::context::WithCancelResult stop_;
  std::mutex threadMu_;
  std::thread thread_;  // the last listing's run; ended before the next begins
};

}  // namespace kestrune::infrastructure::useCases
