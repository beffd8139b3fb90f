/*
 * Judges the SEO of article versions, both for a draft checked on request and for stored versions
 * whose summaries have gone stale. analyzeBody reduces the HTML to text and counts, rawSuggestions
 * measures those and the version's fields against limits, and assessSEO removes dismissed codes
 * and picks the status; both uses end there. A refresh works through stale versions in batches and
 * stores one record for each. One refresh at a time runs per object: begin() claims running_, and
 * whoever got true from it must see it cleared. A listing starts its refresh on a thread and waits
 * for a limited time.
 */
#include "internal/infrastructure/useCases/articleSEO.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "internal/domain/article/errors.h"
#include "internal/domain/role/role.h"
#include "internal/domain/slug/slug.h"
#include "internal/infrastructure/useCases/articleSlug.h"
#include "internal/infrastructure/useCases/articleVersions.h"
#include "platform/errors/errors.h"
#include "platform/html/html.h"
#include "platform/log/log.h"
#include "platform/sched/blocking.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::useCases {

namespace article = domain::article;
namespace localization = domain::localization;
namespace role = domain::role;
namespace site = domain::site;
namespace errors = platform::errors;
namespace html = platform::html;
namespace text = platform::text;
using platform::context::Context;

namespace {

// Tag sets built once; only read afterwards.
const std::set<std::string, std::less<>> seoBlockTags = {
    "p",  "div", "br", "li", "ul",      "ol",      "blockquote", "pre",        "h1",    "h2", "h3",
    "h4", "h5",  "h6", "tr", "section", "article", "figure",     "figcaption", "table", "hr",
};
// h1 is not among them, so a long body whose sole heading is an h1 is still told to add a
// subheading.
const std::set<std::string, std::less<>> subheadingTags = {"h2", "h3", "h4", "h5", "h6"};
// Their content is code, which would inflate the length and could end up in a description.
const std::set<std::string, std::less<>> skippedTextTags = {"script", "style"};

// These limits count runes, not bytes, and are inclusive: a title of 60 passes, one of 61 is too
// long.
constexpr int64_t kTitleMax = 60;
constexpr int64_t kDescriptionMin = 70;
constexpr int64_t kDescriptionMax = 160;
constexpr int64_t kSlugMax = 75;
constexpr int64_t kSubheadingFrom = 1000;  // a body this long needs a subheading
constexpr int64_t kBodyMin = 300;

int64_t runes(std::string_view s) { return static_cast<int64_t>(text::RuneCount(s)); }

article::SEOSuggestion suggestion(std::string code, std::string field, std::map<std::string, int64_t> params = {}) {
  return article::SEOSuggestion{std::move(code), std::move(field), std::move(params)};
}

}  // namespace

// Two texts are gathered because the length must not count added spaces, while the readable text
// needs them to keep words of neighbouring blocks apart. For <p>One.</p><p>Two</p> the first is
// "One.Two" with length 7, and PlainText becomes "One. Two".
bodyAnalysis analyzeBody(std::string_view body) {
  std::string all;    // the text alone
  std::string plain;  // the text with a space at every block edge
  bodyAnalysis out;
  html::Fragment fragment = html::Fragment::Parse(body);
  // Each element is met twice, entering (its start tag) and leaving (its end
  // tag); the walk keeps its own stack so deep markup cannot exhaust ours.
  struct step {
    html::Node node;
    bool leaving;
  };
  std::vector<step> stack;
  std::vector<html::Node> children;
  // The top level has no parent node, so it comes as an empty parent with its first sibling.
  // Siblings are linked forwards, hence the detour through children: pushing them in reverse makes
  // the stack pop them in document order.
  auto pushChildren = [&](const html::Node& parent, html::Node first) {
    children.clear();
    for (html::Node c = parent ? parent.FirstChild() : first; c; c = c.NextSibling()) children.push_back(c);
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, false});
  };
  pushChildren(html::Node(), fragment.First());
  int skipped = 0;  // inside script or style
  while (!stack.empty()) {
    // A copy, since the pop destroys the entry and later pushes may move the stack's storage.
    step s = stack.back();
    stack.pop_back();
    const html::Node& n = s.node;
    if (n.Type() == html::NodeType::Text) {
      if (skipped == 0) {
        all.append(n.Text());
        plain.append(n.Text());
      }
      continue;
    }
    if (n.Type() != html::NodeType::Element) continue;
    std::string tag = n.Tag();
    bool skip = skippedTextTags.count(tag) > 0;
    // Stands before the leaving branch so that it runs at both edges of a block. Doubled spaces do
    // no harm, as they are collapsed at the end.
    if (seoBlockTags.count(tag)) plain.push_back(' ');
    if (s.leaving) {
      if (skip) --skipped;
      continue;
    }
    if (skip) ++skipped;
    if (subheadingTags.count(tag)) out.HasSubheading = true;
    if (tag == "img") {
      auto alt = n.Attr("alt");
      // An empty or blank alt counts as missing, just like an absent one.
      if (!alt || text::TrimSpace(*alt).empty()) ++out.ImagesWithoutAlt;
    }
    // Pushed below the children, so it is popped after the whole subtree. That keeps skipped
    // raised for everything nested in a script or style.
    stack.push_back({n, true});
    pushChildren(n, html::Node());
  }
  out.Length = runes(text::TrimSpace(all));
  // Collapsing whitespace to single spaces also matters to firstSentence, which accepts nothing
  // but a plain space after a closing mark.
  out.PlainText = text::Join(text::Fields(plain), " ");
  return out;
}

// A mark ends the sentence just before a space or at the end of the text, so "Version 2.5 is out.
// More" gives "Version 2.5 is out." Without such a mark the whole text is returned, however long.
// Going byte by byte is fine in UTF-8, where no part of a multibyte character equals an ASCII
// mark.
std::string firstSentence(std::string_view t) {
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if ((c == '.' || c == '!' || c == '?') && (i + 1 == t.size() || t[i + 1] == ' ')) {
      return std::string(t.substr(0, i + 1));
    }
  }
  return std::string(t);
}

// The first source that is not empty wins, from the version's own description down to the site's
// default. The second member names the source, so callers can tell a written description from a
// derived one.
seoDescription resolveDescription(const bodyAnalysis& body, bool useSiteText, const article::Article& v,
                                  const site::Site& s) {
  if (!v.SEODescription.empty()) return {v.SEODescription, std::string(kDescriptionSEO)};
  if (!v.Excerpt.empty()) return {v.Excerpt, std::string(kDescriptionExcerpt)};
  if (!body.PlainText.empty()) return {firstSentence(body.PlainText), std::string(kDescriptionBody)};
  if (useSiteText && !s.DefaultDescription.empty()) return {s.DefaultDescription, std::string(kDescriptionSite)};
  return {"", std::string(kDescriptionNone)};
}

// A version without a language counts as being in the default one. If the site has no confirmed
// default, the tag is empty and a version with a language gets no site text.
bool useSiteTextFor(const article::Article& v, std::string_view confirmedDefaultTag) {
  return v.Lang.empty() || v.Lang == confirmedDefaultTag;
}

// The checks are independent, so one version can collect several suggestions, and their order here
// is the order in the result.
std::vector<article::SEOSuggestion> rawSuggestions(const bodyAnalysis& body, bool useSiteText,
                                                   const article::Article& v, const site::Site& s) {
  std::vector<article::SEOSuggestion> out;
  // Both branches are members of v, so the reference binds to one of them and copies nothing.
  const std::string& metaTitle = v.SEOTitle.empty() ? v.Title : v.SEOTitle;
  int64_t titleLength = runes(metaTitle);
  if (titleLength > kTitleMax) {
    out.push_back(suggestion("title_long", "seo_title", {{"max", kTitleMax}, {"length", titleLength}}));
  }
  if (text::TrimSpace(metaTitle).empty()) out.push_back(suggestion("title_empty", "seo_title"));
  // Measures the description that would be used, so a good excerpt satisfies the check without a
  // written description. With no source at all the length is 0, reported as desc_short.
  int64_t descriptionLength = runes(resolveDescription(body, useSiteText, v, s).Text);
  if (descriptionLength < kDescriptionMin) {
    out.push_back(
        suggestion("desc_short", "seo_description", {{"min", kDescriptionMin}, {"length", descriptionLength}}));
  }
  if (descriptionLength > kDescriptionMax) {
    out.push_back(
        suggestion("desc_long", "seo_description", {{"max", kDescriptionMax}, {"length", descriptionLength}}));
  }
  if (v.CoverImageID && text::TrimSpace(v.CoverImageAlt).empty()) {
    out.push_back(suggestion("cover_alt", "cover_image_alt"));
  }
  if (!v.CoverImageID) out.push_back(suggestion("cover_none", "cover_image_id"));
  int64_t slugLength = runes(v.Slug);
  if (slugLength > kSlugMax)
    out.push_back(suggestion("slug_long", "slug", {{"max", kSlugMax}, {"length", slugLength}}));
  if (v.Authors.empty()) out.push_back(suggestion("no_au", "author_ids"));
  // The bounds differ: a body of exactly 1000 already needs a subheading, while one of exactly 300
  // is long enough.
  if (body.Length >= kSubheadingFrom && !body.HasSubheading) out.push_back(suggestion("no_h", "body"));
  if (body.ImagesWithoutAlt > 0) out.push_back(suggestion("body_alt", "body", {{"count", body.ImagesWithoutAlt}}));
  if (body.Length < kBodyMin) out.push_back(suggestion("short", "body", {{"min", kBodyMin}, {"length", body.Length}}));
  return out;
}

seoAssessment assessSEO(bool useSiteText, const article::Article& v, const site::Site& s) {
  std::vector<article::SEOSuggestion> raw = rawSuggestions(analyzeBody(v.Body), useSiteText, v, s);
  // The views point into v.SEODismissed, which outlives this set.
  std::set<std::string_view> dismissed(v.SEODismissed.begin(), v.SEODismissed.end());
  seoAssessment out;
  for (auto& sg : raw) {
    if (!dismissed.count(sg.Code)) out.Suggestions.push_back(std::move(sg));
  }
  // Noindex outranks the rest: the status is hidden even when suggestions remain, and those are
  // still returned.
  if (v.Noindex) {
    out.Status = article::kSEOStatusHidden;
  } else if (!out.Suggestions.empty()) {
    out.Status = article::kSEOStatusSuggestions;
  } else {
    out.Status = article::kSEOStatusReady;
  }
  return out;
}

namespace {

// The draft: the stored version with the command's values laid over it.
article::Article applyTo(const CheckArticleSEOCommand& cmd, article::Article v) {
  // In these fields an absent value keeps what is stored, while a present but empty one clears it.
  if (cmd.Body) v.Body = *cmd.Body;
  // An empty slug asks for a generated one, made from the stored title because the command lays no
  // title over it.
  if (cmd.Slug) v.Slug = cmd.Slug->empty() ? domain::slug::Generate(v.Title, "article") : *cmd.Slug;
  if (cmd.Excerpt) v.Excerpt = *cmd.Excerpt;
  if (cmd.SEOTitle) v.SEOTitle = *cmd.SEOTitle;
  if (cmd.SEODescription) v.SEODescription = *cmd.SEODescription;
  // Set tells whether the field was given, Value whether it names an image: given without a value,
  // it removes the cover.
  if (cmd.CoverImageID.Set) v.CoverImageID = cmd.CoverImageID.Value;
  if (cmd.CoverImageAlt) v.CoverImageAlt = *cmd.CoverImageAlt;
  if (cmd.SocialTitle) v.SocialTitle = *cmd.SocialTitle;
  if (cmd.SocialDescription) v.SocialDescription = *cmd.SocialDescription;
  if (cmd.SocialImageID.Set) v.SocialImageID = cmd.SocialImageID.Value;
  if (cmd.CanonicalURL) v.CanonicalURL = *cmd.CanonicalURL;
  if (cmd.Noindex) v.Noindex = *cmd.Noindex;
  if (cmd.SEODismissed) {
    std::set<std::string> seen;
    v.SEODismissed.clear();
    for (const auto& code : *cmd.SEODismissed) {
      // Keeps the first of each code in the order given, so a, b, a becomes a, b.
      if (seen.insert(code).second) v.SEODismissed.push_back(code);
    }
  }
  return v;
}

}  // namespace

// Judges a draft held in memory and does not store it. Permission is checked before anything is
// read, and a version the caller may not read is reported as not found, which hides that it
// exists.
article::SEOCheck CheckArticleSEOUseCase::Check(const Context& ctx, uint32_t id,
                                                const domain::access::ContentCaller& caller,
                                                const CheckArticleSEOCommand& cmd) {
  if (caller.Grants.ScopeFor("content.read", kArticleTypeKey) == role::ScopeNone) {
    throw errors::Make<role::MissingPermissionError>("content.read");
  }
  article::Article stored = articleRepository_->Get(ctx, id);
  if (!canRead(caller, stored)) throw article::ErrArticleNotFound;

  // An empty slug is let through, since applyTo replaces it with a generated one.
  if (cmd.Slug && !cmd.Slug->empty() && !domain::slug::IsValid(*cmd.Slug)) throw article::ErrInvalidArticleSlug;
  if (cmd.CanonicalURL) article::ValidateCanonicalURL(*cmd.CanonicalURL);
  // The image itself is not used; the lookup is made for the error it can throw, before the draft
  // is judged.
  if (cmd.CoverImageID.Set && cmd.CoverImageID.Value) images_->Get(ctx, *cmd.CoverImageID.Value);
  if (cmd.SocialImageID.Set && cmd.SocialImageID.Value) images_->Get(ctx, *cmd.SocialImageID.Value);

  site::Site owner = sites_->Get(ctx, stored.SiteID);
  article::Article draft = applyTo(cmd, stored);

  article::SEOCheck out;
  out.Slug.Available = true;
  // A taken slug is part of the answer, not an error: the check goes on and offers a free one. An
  // empty slug is not looked up and stays available.
  if (!draft.Slug.empty() && articleRepository_->SlugTaken(ctx, draft.SiteID, draft.Lang, draft.Slug, draft.ID)) {
    out.Slug.Available = false;
    out.Slug.Suggestion = freeSlug(ctx, *articleRepository_, draft.SiteID, draft.Lang, draft.Slug, draft.ID, 2);
  }

  std::string defaultTag = localization::ConfirmedDefaultTag(localization_->Rows(ctx, draft.SiteID));
  seoAssessment a = assessSEO(useSiteTextFor(draft, defaultTag), draft, owner);
  out.Status = std::move(a.Status);
  out.Suggestions = std::move(a.Suggestions);
  return out;
}

namespace {

// The sites and default tags of one batch, each read once.
class seoSiteContext {
 public:
  seoSiteContext(site::Repository& sites, localization::Repository& localization)
      : sites_(sites), localization_(localization) {}

  // SEOVersion is copied from the version as it was read, so the record says which state of it was
  // judged.
  article::SEORecord assess(const Context& ctx, const article::Article& v) {
    const site::Site& s = owner(ctx, v.SiteID);
    seoAssessment a = assessSEO(useSiteTextFor(v, defaultTag(ctx, v.SiteID)), v, s);
    return article::SEORecord{v.ID, v.SEOVersion, {a.Status, static_cast<int64_t>(a.Suggestions.size())}};
  }

 private:
  // The returned reference stays valid while more sites are added, because a std::map does not
  // move its elements. A missing site is kept as an empty one, so it too is asked for once per
  // batch.
  const site::Site& owner(const Context& ctx, uint32_t siteID) {
    if (auto it = sites_by_id_.find(siteID); it != sites_by_id_.end()) return it->second;
    site::Site s;
    try {
      s = sites_.Get(ctx, siteID);
    } catch (const errors::Error& err) {
      // A version of a site that is gone is judged without site defaults.
      if (!errors::Is(err, site::ErrSiteNotFound)) throw;
    }
    return sites_by_id_.emplace(siteID, std::move(s)).first->second;
  }

  const std::string& defaultTag(const Context& ctx, uint32_t siteID) {
    if (auto it = tags_.find(siteID); it != tags_.end()) return it->second;
    return tags_.emplace(siteID, localization::ConfirmedDefaultTag(localization_.Rows(ctx, siteID))).first->second;
  }

  site::Repository& sites_;
  localization::Repository& localization_;
  std::map<uint32_t, site::Site> sites_by_id_;
  std::map<uint32_t, std::string> tags_;
};

}  // namespace

// Returns on an empty or short batch. When the number of stale versions is an exact multiple of
// the batch size, the empty read is what ends the run.
void RefreshArticleSEOUseCase::run(const Context& ctx) {
  uint32_t cursor = 0;
  while (true) {
    std::vector<article::Article> batch = index_->StaleSEO(ctx, cursor, kBatchSize);
    if (batch.empty()) return;
    // Made anew for each batch, so a change to a site is seen from the next batch on.
    seoSiteContext sites(*sites_, *localization_);
    std::vector<article::SEORecord> records;
    records.reserve(batch.size());
    for (const auto& v : batch) records.push_back(sites.assess(ctx, v));
    index_->StoreSEO(ctx, records);
    // A short batch was all there was when it was read. Going on would
    // chase the rows that writers make stale meanwhile, and under a stream
    // of creations a run would never end: each store one more turn in the
    // writers' queue. What came since is the next run's.
    if (static_cast<int64_t>(batch.size()) < kBatchSize) return;
    cursor = batch.back().ID;
  }
}

namespace {

// Clears the flag of the run under way as the run ends, however it ends.
struct RunEnds {
  std::atomic<bool>& running;
  // Runs on exceptions too. If running_ stayed true, begin() would refuse every later refresh.
  ~RunEnds() { running.store(false); }
};

}  // namespace

// A listing's run as its listing sees it.
struct RefreshArticleSEOUseCase::Run {
  // Guards done, abandoned and failed. The listing and the thread share the Run by shared_ptr,
  // since either may finish with it first.
  std::mutex mu;
  std::condition_variable ended;
  bool done = false;
  bool abandoned = false;  // the listing went on without it
  std::exception_ptr failed;
};

RefreshArticleSEOUseCase::RefreshArticleSEOUseCase(std::shared_ptr<article::SEOIndex> index,
                                                   std::shared_ptr<site::Repository> sites,
                                                   std::shared_ptr<localization::Repository> localization, Clock now,
                                                   std::chrono::milliseconds listingWait)
    : index_(std::move(index)),
      sites_(std::move(sites)),
      localization_(std::move(localization)),
      now_(std::move(now)),
      listingWait_(listingWait),
      stop_(platform::context::WithCancel(platform::context::Background())) {}

// Cancelling first lets a run under way stop early. The join has to follow, because the thread
// uses this object's members and destroying a joinable std::thread terminates the process.
RefreshArticleSEOUseCase::~RefreshArticleSEOUseCase() {
  stop_.cancel();
  std::lock_guard lock(threadMu_);
  if (thread_.joinable()) thread_.join();
}

// The exchange tests and claims running_ in one step, so two callers cannot both start. lastStart_
// needs no lock of its own, as it is touched just while running_ is held.
bool RefreshArticleSEOUseCase::begin() {
  if (running_.exchange(true)) {
    overlapped_.store(true);
    return false;
  }
  auto now = now_();
  // Starts are spaced out only when another caller was turned away since the last start. Without
  // such an overlap the next run may begin at once, however recent the last one was.
  if (lastStart_ && overlapped_.load() && now - *lastStart_ < kCrowdedInterval) {
    // Given back by hand, because the caller sees false and sets up no RunEnds.
    running_.store(false);
    return false;
  }
  overlapped_.store(false);
  lastStart_ = now;
  return true;
}

// Runs on the caller's thread and context, and its failures reach the caller. A refused start
// returns quietly.
void RefreshArticleSEOUseCase::RefreshStale(const Context& ctx) {
  if (!begin()) return;
  RunEnds ends{running_};
  run(ctx);
}

// Entry of the refresh thread. No exception may leave it, or the process would terminate, so
// failures are kept for the listing. It runs under stop_.ctx and not the listing's context, as it
// may outlast that listing.
void RefreshArticleSEOUseCase::runListed(const std::shared_ptr<Run>& made) {
  std::exception_ptr failed;
  std::string reason;
  try {
    run(stop_.ctx);
  } catch (const std::exception& e) {
    failed = std::current_exception();
    reason = errors::From(e).Text();
  } catch (...) {
    // The thread's entry: whatever ended the run goes to its listing.
    failed = std::current_exception();
    reason = "an unknown failure";
  }
  // Before the listing hears of it: a listing right after this one may
  // start the next run.
  running_.store(false);
  bool abandoned;
  {
    std::lock_guard lock(made->mu);
    made->done = true;
    made->failed = failed;
    // Read under the same lock that sets done, so a failure has one receiver: the listing, if it
    // saw done, or the log below, if it had already given up.
    abandoned = made->abandoned;
  }
  made->ended.notify_all();
  // Nobody else hears of it; the next listing's run tries again.
  if (failed && abandoned && !stop_.ctx.Done()) {
    platform::log::Println("error when refreshing the stale SEO summaries: " + reason);
  }
}

// Waits up to listingWait_ for the refresh it starts. If begin() refuses, the listing goes on at
// once with the summaries as they are.
void RefreshArticleSEOUseCase::RefreshForListing(const Context& ctx) {
  // A thread that must not wait unwinds before it begins a run.
  platform::sched::BeforeWait();
  if (!begin()) return;
  auto made = std::make_shared<Run>();
  {
    // Held over both the join and the new start, because assigning to a std::thread that is still
    // joinable terminates the process.
    std::lock_guard lock(threadMu_);
    // The last run cleared running_ as it ended: its thread is ending too.
    if (thread_.joinable()) thread_.join();
    try {
      // The lambda holds its own reference to the Run, which therefore survives a listing that
      // stops waiting.
      thread_ = std::thread([this, made] { runListed(made); });
    } catch (const std::system_error&) {
      // No thread to be had now: this listing runs it itself.
      made = nullptr;
    }
  }
  if (!made) {
    // On this path no thread will clear running_, so the claim made by begin() is released here.
    RunEnds ends{running_};
    run(ctx);
    return;
  }
  platform::sched::Blocking waiting;
  std::unique_lock lock(made->mu);
  // The predicate covers a run that ended before the wait began, as well as spurious wakeups. On a
  // timeout the run continues in the background.
  if (!made->ended.wait_for(lock, listingWait_, [&] { return made->done; })) {
    made->abandoned = true;
    return;
  }
  // A failure that came in time becomes the listing's own.
  if (made->failed) std::rethrow_exception(made->failed);
}

}  // namespace kestrune::infrastructure::useCases
