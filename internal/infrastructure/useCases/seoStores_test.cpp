// The SEO check, the refresh of stale summaries, the resolved metadata and
// the public reads on a migrated database of each dialect.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "internal/domain/article/errors.h"
#include "internal/domain/image/image.h"
#include "internal/domain/language/language.h"
#include "internal/domain/role/role.h"
#include "internal/domain/site/site.h"
#include "internal/infrastructure/markdown/converter.h"
#include "internal/infrastructure/persistence/repositories/article_story_repository.h"
#include "internal/infrastructure/persistence/repositories/image_repository.h"
#include "internal/infrastructure/persistence/repositories/localization_repository.h"
#include "internal/infrastructure/persistence/repositories/site_repository.h"
#include "internal/infrastructure/persistence/repositories/testsupport/content.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"
#include "internal/infrastructure/useCases/ResolveArticleSEOUseCase.h"
#include "internal/infrastructure/useCases/articleSEO.h"
#include "internal/infrastructure/useCases/publicArticleUseCases.h"
#include "internal/infrastructure/useCases/testsupport/articles.h"

namespace kestrune::infrastructure::useCases {
namespace {

namespace article = domain::article;
namespace role = domain::role;
namespace repos = persistence::repositories;
namespace rt = persistence::repositories::testsupport;
namespace models = persistence::models;
namespace errors = platform::errors;
using domain::access::ContentCaller;
using testsupport::CallerWith;
using testsupport::Caught;
using testsupport::LanguageRow;

// Reads with the scope "all" reach drafts of other people too, so tests that use this caller fail
// or pass on the SEO rules and not on ownership.
ContentCaller reader(uint32_t userID) { return CallerWith(userID, {{"content.read", "all"}}); }

// Counts the refresh's reads and can hold the first one until released;
// tells the first store, or fails every one.
class CountingIndex : public article::SEOIndex {
 public:
  explicit CountingIndex(std::shared_ptr<article::SEOIndex> inner) : inner_(std::move(inner)) {}
  void MarkSiteSEOStale(const platform::context::Context& ctx, uint32_t siteID) override {
    inner_->MarkSiteSEOStale(ctx, siteID);
  }
  std::vector<article::Article> StaleSEO(const platform::context::Context& ctx, uint32_t afterID,
                                         int64_t limit) override {
    // The number of this read, counted from 1. It is taken under the lock, but the lock is let go
    // before the hold below, so a held read doesn't block another thread that comes here
    // meanwhile.
    int call;
    {
      std::lock_guard lock(mu_);
      calls.push_back({afterID, limit});
      call = static_cast<int>(calls.size());
    }
    // A promise can be set once and its future taken once, so the hold is tied to the first read.
    // A second pass through here would throw std::future_error.
    if (call == 1 && hold) {
      entered.set_value();
      release.get_future().wait();
    }
    auto out = inner_->StaleSEO(ctx, afterID, limit);
    // Runs after the inner read has its rows and before the caller gets them. Whatever the hook
    // inserts is therefore stale in the database but absent from this batch.
    if (call == 1 && afterFirstRead) afterFirstRead();
    std::lock_guard lock(mu_);
    sizes.push_back(out.size());
    return out;
  }
  void StoreSEO(const platform::context::Context& ctx, const std::vector<article::SEORecord>& records) override {
    // Thrown before the inner store is reached, so a failing run leaves its rows stale and adds
    // nothing to stores.
    if (failStore) throw errors::New("the store is gone");
    inner_->StoreSEO(ctx, records);
    std::lock_guard lock(mu_);
    // Set after the inner store has returned, so a test that waits on this promise finds the
    // summaries in the database. The counter keeps a second store from setting it again.
    if (stores++ == 0) stored.set_value();
  }

  // The switches and the hook are read without the lock, so a test sets them before the run they
  // are meant for begins.
  bool hold = false;
  bool failStore = false;
  std::promise<void> entered, release, stored;
  int stores = 0;
  std::function<void()> afterFirstRead;
  // The arguments of each read, noted on entry, while sizes gets its entry when the read is done.
  // During a held first read calls has one entry and sizes has none.
  std::vector<std::pair<uint32_t, int64_t>> calls;
  std::vector<size_t> sizes;

 private:
  std::shared_ptr<article::SEOIndex> inner_;
  // Guards calls, sizes and stores against the refresher's thread. The tests read them without it,
  // at points where the run is held or over.
  std::mutex mu_;
};

// Gives each test a migrated database with one user and one site, whose languages are en (the
// default), fr, de and ar. The use cases under test are built in the tests themselves over these
// shared repositories, so a test can change the site or its languages first, or put CountingIndex
// in between.
class SEOStoresTest : public rt::StoreTest {
 protected:
  void SetUp() override {
    rt::StoreTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so this one has to stop by itself
    // before it asks for a database.
    if (IsSkipped()) return;
    articles = repos::NewArticleListingRepository(db());
    sites = repos::NewSiteRepository(db());
    languages = repos::NewLocalizationRepository(db());
    images = std::make_shared<repos::ImageRepository>(db());
    ada = rt::InsertUser(db(), "ada");
    home = rt::InsertSite(db(), "home");
    languages->Replace(
        ctx(), home,
        {LanguageRow("en", true), LanguageRow("fr", false), LanguageRow("de", false), LanguageRow("ar", false)});
  }

  // Creates a version through the repository and returns it as stored, read again after the
  // optional publication. A siteID of 0 stands for home. Pass the StoryID of an earlier version to
  // add a translation to its story.
  article::Article version(std::string slug, std::string lang, uint32_t storyID = 0, bool online = true,
                           uint32_t siteID = 0) {
    rt::VersionSpec s;
    // The title has to be built before the next line moves slug away.
    s.title = "Title " + slug;
    s.slug = std::move(slug);
    s.siteID = siteID ? siteID : home;
    s.lang = std::move(lang);
    s.storyID = storyID;
    s.createdBy = ada;
    article::Article v = rt::CreateVersion(*articles, s);
    // The fixed time is 2026-01-01T00:00:00Z in Unix seconds, which the metadata test expects back
    // as PublishedAt.
    if (online) v = articles->UpdateIsOnline(ctx(), v.ID, true, platform::timeutil::Time::FromUnix(1767225600));
    return articles->Get(ctx(), v.ID);
  }

  // Inserts the row alone and writes no file. That is enough for these tests, which need an ID
  // that exists and a path to build URLs from.
  uint32_t image(std::string name) {
    models::Image m;
    m.Path = "/static/uploadedImages/" + name;
    m.Filename = name;
    m.ContentType = "image/jpeg";
    m.CreatedAt = m.UpdatedAt = platform::timeutil::Now();
    return static_cast<uint32_t>(repos::insertRow(db(), "images", m));
  }

  // Reads the site first and writes the whole of it back, so a change to one field keeps what an
  // earlier call in the same test has set.
  domain::site::Site updateSite(const std::function<void(domain::site::Site&)>& change) {
    domain::site::Site s = sites->Get(ctx(), home);
    change(s);
    return sites->Update(ctx(), s);
  }

  std::shared_ptr<repos::ArticleListingRepository> articles;
  std::shared_ptr<repos::SiteRepository> sites;
  std::shared_ptr<repos::LocalizationRepository> languages;
  std::shared_ptr<repos::ImageRepository> images;
  std::shared_ptr<markdown::Converter> converter = std::make_shared<markdown::Converter>();
  uint32_t ada = 0, home = 0;
};

TEST_P(SEOStoresTest, CheckLaysTheDraftOverTheStoredVersionAndOffersAFreeSlug) {
  CheckArticleSEOUseCase check(articles, sites, images, languages);
  // A draft, so the check is shown to work before publication. The two published versions after it
  // occupy "taken" and "taken-2".
  article::Article mine = version("mine", "en", 0, false);
  version("taken", "en");
  version("taken-2", "en");

  // The saved state: short body, no cover, no author.
  auto saved = check.Check(ctx(), mine.ID, reader(ada), {});
  EXPECT_EQ(saved.Status, "suggestions");
  EXPECT_TRUE(saved.Slug.Available);
  // A suggestion comes with a clash only; a free slug leaves it empty.
  EXPECT_FALSE(saved.Slug.Suggestion);

  // The version's own slug is never taken; another version's is.
  CheckArticleSEOCommand own;
  own.Slug = "mine";
  EXPECT_TRUE(check.Check(ctx(), mine.ID, reader(ada), own).Slug.Available);
  CheckArticleSEOCommand clash;
  clash.Slug = "taken";
  // Names all four open suggestions, with "short" given twice to show that a repeated code does no
  // harm.
  clash.SEODismissed = std::vector<std::string>{"cover_none", "no_au", "short", "desc_short", "short"};
  auto c = check.Check(ctx(), mine.ID, reader(ada), clash);
  EXPECT_FALSE(c.Slug.Available);
  // Counting on from "taken", the suffix 2 is in use as well, so 3 is the first free one.
  EXPECT_EQ(c.Slug.Suggestion, std::optional<std::string>("taken-3"));
  // The status follows the open suggestions and not the slug: all are dismissed, so it is "ready"
  // although the slug is taken.
  EXPECT_EQ(c.Status, "ready");
  EXPECT_TRUE(c.Suggestions.empty());

  // An empty slug stands for the one made from the title.
  CheckArticleSEOCommand generated;
  generated.Slug = "";
  EXPECT_TRUE(check.Check(ctx(), mine.ID, reader(ada), generated).Slug.Available);

  uint32_t cover = image("cover.jpg");
  CheckArticleSEOCommand withCover;
  withCover.CoverImageID = article::Nullable<uint32_t>::Of(cover);
  auto codes = [](const article::SEOCheck& c) {
    std::vector<std::string> out;
    for (const auto& s : c.Suggestions) out.push_back(s.Code);
    return out;
  };
  // The draft's cover turns cover_none into cover_alt, since no alt text comes with it. The
  // earlier dismissals are back as open suggestions, because a check keeps nothing from the one
  // before. The order of the codes is compared too.
  EXPECT_EQ(codes(check.Check(ctx(), mine.ID, reader(ada), withCover)),
            (std::vector<std::string>{"desc_short", "cover_alt", "no_au", "short"}));
  // Nothing was saved.
  EXPECT_FALSE(articles->Get(ctx(), mine.ID).CoverImageID);

  struct Refusal {
    std::string name;
    ContentCaller caller;
    CheckArticleSEOCommand cmd;
    errors::Error want;
  };
  CheckArticleSEOCommand badSlug, badURL, goneImage;
  badSlug.Slug = "Not A Slug";
  badURL.CanonicalURL = "http://insecure.example/";
  // No image has this ID: the test has inserted a single one.
  goneImage.SocialImageID = article::Nullable<uint32_t>::Of(9999);
  const std::vector<Refusal> refusals = {
      {"no read scope", ContentCaller{ada, {}, 0}, {}, role::ErrMissingPermission},
      {"bad slug", reader(ada), badSlug, article::ErrInvalidArticleSlug},
      {"bad canonical", reader(ada), badURL, article::ErrInvalidCanonicalURL},
      {"unknown image", reader(ada), goneImage, domain::image::ErrImageNotFound},
  };
  for (const auto& r : refusals) {
    // Each refusal has to come out as its own error, so a bad draft value isn't mistaken for a
    // missing permission or a missing article.
    EXPECT_TRUE(errors::Is(Caught([&] { check.Check(ctx(), mine.ID, r.caller, r.cmd); }), r.want)) << r.name;
  }
  // A draft of someone else for a reader of their own content only.
  role::Role own_only;
  own_only.Grants = {{"content.read", "own"}};
  // This caller has the permission, but for content of their own, and the draft belongs to ada.
  // The answer is the one for an article that doesn't exist, unlike the missing permission of a
  // caller without the grant.
  ContentCaller other{ada + 1000, own_only.GrantSet(), 0};
  EXPECT_TRUE(errors::Is(Caught([&] { check.Check(ctx(), mine.ID, other, {}); }), article::ErrArticleNotFound));
}

TEST_P(SEOStoresTest, RefreshStoresEveryStaleSummaryInBatchesOf500) {
  // One more than two full batches, 1001 = 500 + 500 + 1, so the run must go on past a full batch
  // twice and end on a short one. They are drafts, which are summarised like published versions.
  for (int i = 0; i < 1001; ++i) version("v" + std::to_string(i), "en", 0, false);
  auto index = std::make_shared<CountingIndex>(articles);
  RefreshArticleSEOUseCase refresh(index, sites, languages);
  refresh.RefreshStale(ctx());
  // The short third batch was the last: nothing was left after it.
  ASSERT_EQ(index->sizes, (std::vector<size_t>{500, 500, 1}));
  // The first read starts after ID 0, which puts it before every row.
  EXPECT_EQ(index->calls[0].first, 0u);
  EXPECT_EQ(index->calls[2].second, 500);
  EXPECT_TRUE(articles->StaleSEO(ctx(), 0, 10).empty());
  // Each of these versions has a short body and no cover, so all of them count as having
  // suggestions.
  EXPECT_EQ(articles->CountSuggestions(ctx(), article::Filters{}), 1001);
  // Nothing stale: one read.
  refresh.RefreshStale(ctx());
  // Three reads of the first run and one empty read of the second.
  EXPECT_EQ(index->sizes.size(), 4u);
}

TEST_P(SEOStoresTest, ARunLeavesWhatBecameStaleDuringItToTheNextOne) {
  version("a", "en", 0, false);
  auto index = std::make_shared<CountingIndex>(articles);
  // Version b appears once the run has its first batch, as if an editor saved during a refresh.
  index->afterFirstRead = [&] { version("b", "en", 0, false); };
  RefreshArticleSEOUseCase refresh(index, sites, languages);
  refresh.RefreshStale(ctx());
  // One row is fewer than 500, so the run takes the batch for its last and doesn't read again.
  // Version b is left for the second run.
  EXPECT_EQ(index->sizes, (std::vector<size_t>{1}));
  ASSERT_EQ(articles->StaleSEO(ctx(), 0, 10).size(), 1u);
  refresh.RefreshStale(ctx());
  EXPECT_EQ(index->sizes, (std::vector<size_t>{1, 1}));
  EXPECT_TRUE(articles->StaleSEO(ctx(), 0, 10).empty());
}

TEST_P(SEOStoresTest, SummaryOfAVersionInTheDefaultLanguageUsesTheSiteText) {
  // A hundred characters are long enough to keep desc_short away where this text is used as the
  // description.
  updateSite([](domain::site::Site& s) { s.DefaultDescription = std::string(100, 'x'); });
  article::Article en = version("en", "en", 0, false);
  article::Article fr = version("fr", "fr", 0, false);
  article::Update dismiss;
  // Leaves desc_short as the one suggestion that can still be open, so the two summaries below
  // differ by the description alone.
  dismiss.SEODismissed = std::vector<std::string>{"cover_none", "no_au", "short"};
  articles->Update(ctx(), en.ID, dismiss);
  articles->Update(ctx(), fr.ID, dismiss);
  // Without text of their own.
  articles->UpdateBody(ctx(), en.ID, "");
  articles->UpdateBody(ctx(), fr.ID, "");
  RefreshArticleSEOUseCase refresh(articles, sites, languages);
  refresh.RefreshStale(ctx());
  // The summary holds the status and the number of open suggestions.
  EXPECT_EQ(articles->Get(ctx(), en.ID).SEO, (article::SEOSummary{"ready", 0}));
  // Another language does not borrow the site's text: desc_short is left.
  EXPECT_EQ(articles->Get(ctx(), fr.ID).SEO, (article::SEOSummary{"suggestions", 1}));
}

TEST_P(SEOStoresTest, ListingsThatComeWhileARefreshRunsGoOnWithoutWaitingForIt) {
  version("a", "en", 0, false);
  auto index = std::make_shared<CountingIndex>(articles);
  index->hold = true;
  // The refresher reads the time through a lambda that holds this variable by reference, so adding
  // to it moves the refresher's clock without any sleeping.
  auto clock = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto refresh = std::make_shared<RefreshArticleSEOUseCase>(index, sites, languages, [&] { return clock; });

  // The first run needs a thread of its own, since it blocks inside StaleSEO until the test
  // releases it.
  std::thread first([&] { refresh->RefreshStale(ctx()); });
  // Without this wait one of the calls below could be the first to read. It would then be held on
  // the test's own thread, which is also the one that has to release it.
  index->entered.get_future().wait();
  // The held run stands for one whose store waits behind writers: these
  // return while it is still held, having read nothing themselves.
  for (int i = 0; i < 6; ++i) refresh->RefreshStale(ctx());
  // Reads are noted on entry, so even a call stuck inside the index would show here.
  EXPECT_EQ(index->calls.size(), 1u);
  index->release.set_value();
  // Joined before sizes is looked at, as the first run adds its entry after the release.
  first.join();
  EXPECT_EQ(index->sizes, (std::vector<size_t>{1}));

  // Listings overlapped that run: the next one waits for the interval.
  clock += RefreshArticleSEOUseCase::kCrowdedInterval - std::chrono::milliseconds(1);
  refresh->RefreshStale(ctx());
  // One millisecond short of the interval, the call returns without a read.
  EXPECT_EQ(index->sizes.size(), 1u);
  clock += std::chrono::milliseconds(1);
  refresh->RefreshStale(ctx());
  // At exactly the interval the run goes ahead. It finds nothing, because version a was stored by
  // the first run.
  EXPECT_EQ(index->sizes, (std::vector<size_t>{1, 0}));
  // No one came during that run: a caller right after it gets one too.
  version("b", "en", 0, false);
  refresh->RefreshStale(ctx());
  EXPECT_EQ(index->sizes, (std::vector<size_t>{1, 0, 1}));
}

// A listing's run is on the refresher's thread: the listing goes on once
// its wait is over (none here), while the run stores what it began with,
// though the listing's client has left meanwhile.
TEST_P(SEOStoresTest, AListingGoesOnWhenItsWaitIsOverAndItsRunFinishesWithoutIt) {
  version("a", "en", 0, false);
  auto index = std::make_shared<CountingIndex>(articles);
  index->hold = true;
  // With a wait of zero, RefreshForListing starts the run and returns at once, while the index
  // holds that run in its first read.
  RefreshArticleSEOUseCase refresh(index, sites, languages, std::chrono::steady_clock::now,
                                   std::chrono::milliseconds(0));
  auto [listing, leave] = platform::context::WithCancel(ctx());
  refresh.RefreshForListing(listing);
  // Cancels the listing's context before the run is let go. If the run used that context for its
  // store, the cancellation could end it and the wait for stored would never return.
  leave();
  index->entered.get_future().wait();
  EXPECT_EQ(articles->StaleSEO(ctx(), 0, 10).size(), 1u) << "the listing returned before the store";
  refresh.RefreshForListing(ctx());
  EXPECT_EQ(index->calls.size(), 1u) << "a listing during the run reads nothing";
  index->release.set_value();
  // There is no thread to join here, since the refresher owns it, so the promise tells when the
  // rows are written.
  index->stored.get_future().wait();
  EXPECT_TRUE(articles->StaleSEO(ctx(), 0, 10).empty());
  EXPECT_EQ(articles->CountSuggestions(ctx(), article::Filters{}), 1);
}

// Within its wait a listing has what its run stored, or the run's error.
TEST_P(SEOStoresTest, AListingThatWaitsForItsRunHasItsSummariesOrItsError) {
  version("a", "en", 0, false);
  auto index = std::make_shared<CountingIndex>(articles);
  // Far longer than any run here takes, so the listing returns because its run has ended and not
  // because the wait is over.
  const auto wait = std::chrono::hours(1);
  {
    // This refresher is gone at the end of the block, before failStore is changed, so no run of it
    // can meet the new value.
    RefreshArticleSEOUseCase refresh(index, sites, languages, std::chrono::steady_clock::now, wait);
    refresh.RefreshForListing(ctx());
    EXPECT_TRUE(articles->StaleSEO(ctx(), 0, 10).empty());
  }
  // Gives the next run something to store, as version a has its summary already.
  version("b", "en", 0, false);
  index->failStore = true;
  RefreshArticleSEOUseCase refresh(index, sites, languages, std::chrono::steady_clock::now, wait);
  const errors::Error err = Caught([&] { refresh.RefreshForListing(ctx()); });
  EXPECT_EQ(err.Text(), "the store is gone");
  // The failed run is over: the next listing runs again, and fails alike.
  EXPECT_EQ(Caught([&] { refresh.RefreshForListing(ctx()); }).Text(), "the store is gone");
  // One successful read and two failing runs. Version b is in both of the latter, because a store
  // that fails leaves it stale.
  EXPECT_EQ(index->sizes, (std::vector<size_t>{1, 1, 1}));
}

TEST_P(SEOStoresTest, ResolvedMetadataChainsEachValueToItsSource) {
  uint32_t social = image("social.jpg");
  uint32_t cover = image("cover.jpg");
  updateSite([](domain::site::Site& s) {
    s.SiteName = "Home";
    s.DefaultDescription = "The site.";
    s.PublicURLPattern = "https://home.example.test/{lang}/{slug}";
    s.Locale = "en-GB";
  });
  article::Article en = version("hello", "en");
  article::Article fr = version("bonjour", "fr", en.StoryID);
  // Stays a draft in the same story, to show that it is left out of the alternates and hidden from
  // anonymous callers.
  article::Article de = version("hallo", "de", en.StoryID, false);
  article::Update edit;
  edit.SEOTitle = "Hello";
  edit.CoverImageID = article::Nullable<uint32_t>::Of(cover);
  edit.CoverImageAlt = "A cover";
  edit.SocialImageID = article::Nullable<uint32_t>::Of(social);
  articles->Update(ctx(), en.ID, edit);
  // Deleted after the article was pointed at it, so the resolver meets an article whose social
  // image no longer exists.
  images->Delete(ctx(), social);

  ResolveArticleSEOUseCase resolve(articles, sites, images, languages);
  auto seo = resolve.Resolve(ctx(), en.ID, {});
  // The SEO title wins over the article's own "Title hello", and the site name is added by the
  // default template.
  EXPECT_EQ(seo.Title, "Hello | Home");
  EXPECT_EQ(seo.Fallbacks.Title, "seo_title");
  // The article's body comes before the site's default description, "The site.", which is not
  // reached here.
  EXPECT_EQ(seo.Description, "body");
  EXPECT_EQ(seo.Fallbacks.Description, "body");
  EXPECT_EQ(seo.CanonicalURL, "https://home.example.test/en/hello");
  EXPECT_EQ(seo.Fallbacks.Canonical, "pattern");
  // The social image is gone: the cover stands in with its alt text.
  EXPECT_EQ(seo.Image,
            (article::SEOImage{"https://home.example.test/static/uploadedImages/cover.jpg", "A cover", "cover"}));
  EXPECT_EQ(seo.Twitter.Card, "summary_large_image");
  // Open Graph writes a locale with an underscore, so "en-GB" from the site becomes "en_GB".
  EXPECT_EQ(seo.OG.Locale, "en_GB");
  EXPECT_EQ(seo.OG.LocaleAlternates, std::vector<std::string>{});  // fr has no region and no own locale
  EXPECT_EQ(seo.Robots, "index, follow");
  EXPECT_EQ(seo.PublishedAt, std::optional<std::string>("2026-01-01T00:00:00Z"));
  EXPECT_EQ(seo.JSONLD.Headline, "Hello");
  EXPECT_EQ(seo.JSONLD.MainEntityOfPage.ID, seo.CanonicalURL);
  ASSERT_EQ(seo.Alternates.size(), 1u);  // the draft in de is no alternate
  EXPECT_EQ(seo.Alternates[0].ID, fr.ID);
  EXPECT_EQ(seo.Alternates[0].URL, std::optional<std::string>("https://home.example.test/fr/bonjour"));

  // Another language with no text of its own skips the site's text.
  articles->UpdateBody(ctx(), fr.ID, "");
  auto frSEO = resolve.Resolve(ctx(), fr.ID, {});
  EXPECT_EQ(frSEO.Description, "");
  EXPECT_EQ(frSEO.Fallbacks.Description, "none");
  EXPECT_TRUE(frSEO.Fallbacks.SiteTextSkipped);
  // The cover was set on the English version alone, and translations don't share it.
  EXPECT_EQ(frSEO.Image.Source, "none");
  EXPECT_EQ(frSEO.Twitter.Card, "summary");
  EXPECT_TRUE(frSEO.JSONLD.Image.empty());

  // A draft: unknown to anonymous callers; for a reader, no publication time.
  EXPECT_TRUE(errors::Is(Caught([&] { resolve.Resolve(ctx(), de.ID, {}); }), article::ErrArticleNotFound));
  auto draft = resolve.Resolve(ctx(), de.ID, reader(ada));
  // Being allowed to read a draft doesn't give it a publication time, neither here nor in the
  // JSON-LD.
  EXPECT_FALSE(draft.PublishedAt);
  EXPECT_TRUE(draft.JSONLD.DatePublished.empty());

  updateSite([](domain::site::Site& s) {
    s.DefaultRobots = "noindex";
    s.TitleTemplate = "  %title%  ";
  });
  auto hidden = resolve.Resolve(ctx(), en.ID, {});
  // A site set to "noindex" yields both directives, and this published article has to follow it.
  EXPECT_EQ(hidden.Robots, "noindex, nofollow");
  // The blanks around the template are trimmed, and without %site% in it the site's name is
  // dropped.
  EXPECT_EQ(hidden.Title, "Hello");
}

TEST_P(SEOStoresTest, TitleTemplate) {
  EXPECT_EQ(applyTitleTemplate("", "T", "S"), "T | S");
  // An empty site name leaves the separator in place, and the blank after it is trimmed.
  EXPECT_EQ(applyTitleTemplate("", "T", ""), "T |");
  EXPECT_EQ(applyTitleTemplate("%title% only", "T", "S"), "T only");
  // Placeholders inside a value are not filled in: the title "100%site%" comes out as it is, while
  // both %site% of the template become "S". Replacing one placeholder after the other over the
  // whole text would give "100S".
  EXPECT_EQ(applyTitleTemplate("%site%: %title% (%site%)", "100%site%", "S"), "S: 100%site% (S)");
}

TEST_P(SEOStoresTest, PublicReadsServePublishedVersionsOnly) {
  updateSite([](domain::site::Site& s) { s.PublicURLPattern = "https://home.example.test/{lang}/{slug}"; });
  // French becomes the default in place of English, and es is present but disabled, which the
  // order of alternates and the fallback below depend on.
  languages->Replace(ctx(), home,
                     {LanguageRow("fr", true), LanguageRow("en", false), LanguageRow("de", false),
                      LanguageRow("ar", false), LanguageRow("es", false, false)});
  article::Article de = version("hallo", "de");
  article::Article en = version("hello", "en", de.StoryID);
  article::Article fr = version("bonjour", "fr", de.StoryID);
  article::Article ar = version("marhaba", "ar", de.StoryID);
  article::Article es = version("hola", "es", de.StoryID);  // its language is disabled
  article::Article draft = version("draft", "en", 0, false);
  uint32_t away = rt::InsertSite(db(), "away");
  languages->Replace(ctx(), away, {LanguageRow("en", true)});

  ResolvePublicArticleUseCase pub(articles, sites, languages, converter);
  // The language is matched whatever its case: "DE" finds the version stored as "de".
  auto got = pub.ByLangSlug(ctx(), "home", "DE", "hallo", "html");
  EXPECT_EQ(got.Article.ID, de.ID);
  EXPECT_EQ(got.Description.Capabilities, std::vector<std::string>{"read"});
  std::vector<std::string> order;
  for (const auto& a : got.Alternates) order.push_back(a.Lang);
  // The default language comes first and the others follow by their code, so ar precedes en
  // although the site lists en earlier. The served version itself is left out.
  EXPECT_EQ(order, (std::vector<std::string>{"fr", "ar", "en"}));
  EXPECT_EQ(got.Alternates[0].URL, std::optional<std::string>("https://home.example.test/fr/bonjour"));
  // A version in a disabled language is served, but is nobody's alternate.
  EXPECT_EQ(pub.ByLangSlug(ctx(), "home", "es", "hola", "html").Article.ID, es.ID);

  struct Refusal {
    std::string name;
    std::function<void()> call;
    errors::Error want;
  };
  // The malformed tag is asked of a site that doesn't exist and still gives the language error, so
  // the tag is checked before the site is looked up. The unsupported story language allows a
  // fallback and is refused all the same: falling back is for languages the site has.
  const std::vector<Refusal> refusals = {
      {"draft", [&] { pub.ByLangSlug(ctx(), "home", "en", "draft", "html"); }, article::ErrArticleNotFound},
      {"unsupported", [&] { pub.ByLangSlug(ctx(), "home", "xx", "hallo", "html"); }, article::ErrArticleNotFound},
      {"malformed", [&] { pub.ByLangSlug(ctx(), "nowhere", "pt_BR", "x", "html"); },
       domain::language::ErrInvalidLanguageTag},
      {"unknown site", [&] { pub.ByLangSlug(ctx(), "nowhere", "en", "x", "html"); }, domain::site::ErrSiteNotFound},
      {"story of another site", [&] { pub.ByStory(ctx(), "away", de.StoryID, "en", false, "html"); },
       article::ErrNoPublishedVersion},
      {"unsupported story language", [&] { pub.ByStory(ctx(), "home", de.StoryID, "xx", true, "html"); },
       article::ErrNoPublishedVersion},
      {"no version in that language", [&] { pub.ByStory(ctx(), "home", de.StoryID, "pt-BR", false, "html"); },
       article::ErrNoPublishedVersion},
  };
  for (const auto& r : refusals) EXPECT_TRUE(errors::Is(Caught(r.call), r.want)) << r.name;

  // No language: the default; a missing one falls back only when asked.
  auto byDefault = pub.ByStory(ctx(), "home", de.StoryID, std::nullopt, false, "html");
  EXPECT_EQ(byDefault.Article.ID, fr.ID);
  EXPECT_EQ(byDefault.RequestedLang, "fr");
  EXPECT_FALSE(byDefault.Fallback);
  // English is still a language of the site but has no published version now, which is the case
  // the fallback is made for.
  articles->UpdateIsOnline(ctx(), en.ID, false, platform::timeutil::Now());
  EXPECT_TRUE(errors::Is(Caught([&] { pub.ByStory(ctx(), "home", de.StoryID, "en", false, "html"); }),
                         article::ErrNoPublishedVersion));
  auto fell = pub.ByStory(ctx(), "home", de.StoryID, "en", true, "html");
  EXPECT_EQ(fell.Article.ID, fr.ID);
  // RequestedLang keeps what was asked for, so a client can tell it from the language it was
  // given.
  EXPECT_EQ(fell.RequestedLang, "en");
  EXPECT_TRUE(fell.Fallback);
  // German and Arabic versions of the story are still published, yet the request below fails: the
  // fallback goes to the default language and no further.
  articles->UpdateIsOnline(ctx(), fr.ID, false, platform::timeutil::Now());
  EXPECT_TRUE(errors::Is(Caught([&] { pub.ByStory(ctx(), "home", de.StoryID, "en", true, "html"); }),
                         article::ErrNoPublishedVersion));
}

TEST_P(SEOStoresTest, SitemapPagesThePublishedVersionsOfEnabledLanguages) {
  languages->Replace(ctx(), home, {LanguageRow("en", true), LanguageRow("es", false, false)});
  std::vector<uint32_t> listed;
  for (int i = 0; i < 27; ++i) listed.push_back(version("p" + std::to_string(i), "en").ID);
  // A version without a language belongs in the sitemap too, although no enabled language matches
  // it.
  uint32_t noLang = version("no-lang", "").ID;
  listed.push_back(noLang);
  version("hidden", "es");
  version("draft", "en", 0, false);

  ListSitemapUseCase sitemap(articles, sites, languages);
  auto first = sitemap.List(ctx(), "home", 1, 25);
  // 27 numbered versions and the one without a language. The version in the disabled language and
  // the draft are not counted.
  EXPECT_EQ(first.Total, 28);
  ASSERT_EQ(first.Entries.size(), 25u);
  EXPECT_EQ(first.Entries[0].URL, "https://home.example.test/p0");
  EXPECT_EQ(first.Entries[0].Lang, "en");
  auto second = sitemap.List(ctx(), "home", 2, 25);
  // The second page holds the rest, 28 - 25 = 3: p25, p26 and no-lang.
  ASSERT_EQ(second.Entries.size(), 3u);
  EXPECT_EQ(second.Entries[2].URL, "https://home.example.test/no-lang");
  EXPECT_EQ(second.Entries[2].Lang, "");
  // A page past the end is empty and not an error, whereas an unknown site is refused.
  EXPECT_TRUE(sitemap.List(ctx(), "home", 3, 25).Entries.empty());
  EXPECT_TRUE(errors::Is(Caught([&] { sitemap.List(ctx(), "nowhere", 1, 25); }), domain::site::ErrSiteNotFound));
}

// A TEST_P body runs through an instantiation only, so without this line none of the tests above
// would run.
KESTRUNE_STORE_TEST_DIALECTS(SEOStoresTest);

}  // namespace
}  // namespace kestrune::infrastructure::useCases
