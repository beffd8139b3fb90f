/*
 * Answers a request for the list of articles, or of stories when the query has a group, as a page
 * of JSON. The query passes two gates: readListQuery turns down what can't be parsed, then the
 * validator holds the parsed values to the rules in listQuery, and either refusal gives a 400.
 * What passes is copied into the use case's query, and the page that comes back is written by one
 * of the two response structs. Where a data stamp is to be had, a page of articles may be sent
 * from kept answers or kept after it is made; a page of stories is made anew each time.
 */
#include "api/handlers/article/internal.h"
#include "api/pkg/response/response.h"
#include "api/pkg/validator/validator.h"
#include "internal/domain/language/language.h"
#include "platform/text/text.h"

namespace kestrune::api::handlers::article {

namespace article = domain::article;
namespace errors = platform::errors;
namespace response = pkg::response;
namespace validator = pkg::validator;
using pkg::access::CallerOf;

namespace {

constexpr std::string_view kListFailed = "Failed to retrieve articles";

// The query's parameters, with the values that stand when one is absent. The optional members tell
// "not given" from "given but empty", which readListQuery needs in order to refuse an empty site,
// group or tab.
struct listQuery {
  int64_t Page = 1;
  int64_t Size = 25;
  std::string Q;
  std::string Status;
  std::optional<std::string> Site;
  std::string SEO;
  std::string Sort = "updated_at:desc";
  std::optional<std::string> Group;
  std::optional<std::string> Tab;
  std::optional<std::string> Lang;
  std::optional<uint32_t> Author;

  static constexpr std::string_view ValidationName = "listQuery";
  void ValidationFields(validator::Fields& f) const {
    f.Add("Page", Page, "min=1");
    // A closed set, not a range: size=50 passes, size=10 is refused.
    f.Add("Size", Size, "oneof=5 25 50 100");
    f.Add("Q", Q, "max=200");
    f.Add("Status", Status, "omitempty,articlestatus");
    f.Add("Site", Site, "omitempty,min=1");
    f.Add("SEO", SEO, "omitempty,oneof=ready suggestions hidden");
    // ListArticles cuts this value at its colon without checking for one, so each value allowed
    // here must have the form field:direction.
    f.Add("Sort", Sort,
          "oneof=title:asc title:desc status:asc status:desc created_at:asc created_at:desc updated_at:asc "
          "updated_at:desc published_at:asc published_at:desc");
    f.Add("Group", Group, "omitempty,eq=story");
    f.Add("Tab", Tab, "omitempty,oneof=all missing");
    f.Add("Lang", Lang, "omitempty,min=1");
    f.Add("Author", Author, "omitempty,min=1");
  }
};

// Returns nothing when a parameter can't be used; the caller answers that as it does a failed
// validation. Ranges and allowed words are left to ValidationFields.
std::optional<listQuery> readListQuery(const http::Request& r) {
  platform::url::Values v = r.Query();
  listQuery q;
  auto integer = [&](const std::string& key, int64_t& out) {
    if (!v.Has(key)) return true;
    try {
      out = platform::text::ParseInt(v.Get(key), 10, 64);
      return true;
    } catch (const errors::Error&) {
      return false;
    }
  };
  // Present with an empty first value fails; absent keeps the default.
  auto nonEmpty = [&](const std::string& key, std::string& out) {
    if (!v.Has(key)) return true;
    out = v.Get(key);
    return !out.empty();
  };
  if (!integer("page", q.Page) || !integer("size", q.Size)) return std::nullopt;
  if (!nonEmpty("status", q.Status)) return std::nullopt;
  // An empty sort isn't stopped here: it replaces the default and then fails the validator's
  // oneof.
  if (v.Has("sort")) q.Sort = v.Get("sort");
  if (v.Has("site")) {
    q.Site = v.Get("site");
    if (q.Site->empty()) return std::nullopt;
  }
  if (!nonEmpty("seo", q.SEO)) return std::nullopt;
  q.Q = v.Get("q");
  if (v.Has("group")) q.Group = v.Get("group");
  if (v.Has("tab")) q.Tab = v.Get("tab");
  if (v.Has("lang")) {
    try {
      q.Lang = domain::language::Normalize(v.Get("lang"));
    } catch (const errors::Error&) {
      return std::nullopt;
    }
  }
  if (v.Has("author")) {
    try {
      // Parsing is limited to 32 bits, so the cast can't cut an id short: 4294967296 is refused
      // and doesn't become 0.
      q.Author = static_cast<uint32_t>(platform::text::ParseUint(v.Get("author"), 10, 32));
    } catch (const errors::Error&) {
      return std::nullopt;
    }
  }
  // An empty group or tab is a value, and no valid one.
  if ((q.Group && q.Group->empty()) || (q.Tab && q.Tab->empty())) return std::nullopt;
  // The tab matters only to stories. Without a group, "missing" is refused, while "all" passes and
  // has no effect.
  if (q.Tab && *q.Tab == "missing" && !q.Group) return std::nullopt;
  return q;
}

template <typename T>
void writeListJSON(http::ResponseWriter& w, const T& record) {
  response::WriteJSON(w, 200, record);
}

// Holds references only, so the page and the format must outlive it.
struct listResponse {
  const useCases::ArticleListPage& Page;
  const article::BodyFormat& Format;
  bool SignedIn;
  void WriteJSON(json::Writer& w) const {
    // Stands in for an article that has no entry in the page's SEO map, so that its item is still
    // written.
    static const article::SEOSummary none;
    w.BeginObject();
    w.Key("items");
    w.BeginArray();
    for (const auto& v : Page.Items) {
      auto seo = Page.SEO.find(v.ID);
      listItemResponse{v, seo == Page.SEO.end() ? none : seo->second, Format, SignedIn}.WriteJSON(w);
    }
    w.EndArray();
    w.Field("total", Page.Total);
    w.Field("page", Page.Page);
    w.Field("size", Page.Size);
    w.Field("counts", Page.Counts);
    w.EndObject();
  }
};

struct storyListResponse {
  const useCases::StoryListPage& Page;
  const article::BodyFormat& Format;
  bool SignedIn;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Key("items");
    w.BeginArray();
    for (const auto& row : Page.Items) {
      w.BeginObject();
      // Writes the item's keys into the object opened just above, so the story's own fields end up
      // beside the article's and not in a nested object.
      listItemResponse{row.Article, row.SEO, Format, SignedIn}.writeKeys(w);
      w.Field("story_updated_at", row.UpdatedAt);
      w.Field("story_authors", row.Authors);
      w.Key("coverage");
      writeCoverage(w, row.Coverage);
      w.StringList("missing_langs", row.MissingLangs);
      w.Field("excluded_from_public", row.ExcludedFromPublic);
      w.StringList("capabilities", row.Capabilities);
      w.EndObject();
    }
    w.EndArray();
    w.Field("total", Page.Total);
    w.Field("page", Page.Page);
    w.Field("size", Page.Size);
    w.Field("counts", Page.Counts);
    w.EndObject();
  }
};

}  // namespace

// The client gets a fixed message with the 500; the error's own text is not passed on.
void writeListError(http::ResponseWriter& w, const errors::Error&) { http::Error(w, kListFailed, 500); }

void Handler::ListArticles(http::ResponseWriter& w, http::Request& r) const {
  auto caller = CallerOf(r);
  // A page asked for again while nothing was committed is the page sent
  // before. The stamp is taken before anything of the page is read; a page
  // is kept only for a query that was read and checked, so the same query
  // needs no second reading.
  std::optional<article::DataStamp> stamp = dataStamp(*listUseCase, r);
  std::string key;
  // Declared out here so that a turn taken below lasts until the page has been made and kept.
  KeptTurn turn;
  bool refreshed = false;
  if (stamp) {
    // The audience is part of the key, so callers of different audiences don't share a page. The
    // raw query is taken as it came: "page=1&size=5" and "size=5&page=1" are kept apart.
    key = "list " + useCases::ListArticlesUseCase::Audience(caller) + "?" + r.RawQuery;
    if (auto kept = keptAnswers->Find(key, lastChange(*listUseCase))) {
      w.WriteShared(std::move(kept));
      return;
    }
    // The page is to be made. The stale summaries go first, outside its
    // turn: the refresh may queue behind the writers for their lane, and
    // the callers waiting for the page would all wait with it.
    listUseCase->RefreshSummaries(r.Context());
    refreshed = true;
    auto fail = [&](const errors::Error& e) { writeListError(w, e); };
    // True means the response has already been dealt with, by a kept page or through fail, so
    // nothing more may be written.
    if (sendKeptAnswer(*keptAnswers, *listUseCase, key, *stamp, w, r, turn, fail)) return;
  }
  auto format = parseBodyFormat(w, r);
  if (!format) return;
  auto q = readListQuery(r);
  if (!q || validator::SharedValidator().Struct(*q)) {
    http::Error(w, response::BadBody, 400);
    return;
  }
  // Stories are for signed-in callers; a user id of 0 gets the same 400 as a malformed query.
  if (q->Group && caller.UserID == 0) {
    http::Error(w, response::BadBody, 400);
    return;
  }
  useCases::StoryListQuery query;
  // Tells the use case that the refresh was already done above; without a stamp it was not, and
  // this stays false.
  query.SummariesRefreshed = refreshed;
  query.Format = *format;
  query.Caller = caller;
  query.Page = q->Page;
  query.Size = q->Size;
  query.Q = q->Q;
  query.Status = q->Status;
  // "title:asc" has its colon at 5, which gives "title" and "asc".
  size_t colon = q->Sort.find(':');
  query.Sort = article::Sort{q->Sort.substr(0, colon), q->Sort.substr(colon + 1)};
  query.Site = q->Site;
  query.SEO = q->SEO;
  query.Lang = q->Lang.value_or("");
  query.Author = q->Author;
  if (q->Group) {
    query.Tab = q->Tab.value_or("");
    listStories(w, r, query);
    return;
  }
  const useCases::ArticleListPage page = listUseCase->ListArticlesPage(r.Context(), query);
  const listResponse answer{page, *format, caller.UserID != 0};
  // Without a stamp the page is only sent. The same goes for a stamp marked Moved, unless this
  // request holds the turn.
  if (!stamp || (stamp->Moved && !turn)) {
    writeListJSON(w, answer);
    return;
  }
  response::detail::Copy copy;
  // Caps the copy, not the response: a page above the limit still goes to the client, but
  // copy.over then stops it from being kept.
  copy.max = pkg::keptanswers::KeptAnswers::kMaxAnswer;
  response::WriteJSONCopying(w, 200, answer, copy);
  if (!copy.over) keepAnswer(*keptAnswers, turn, key, *stamp, r, std::move(copy.bytes));
}

void Handler::listStories(http::ResponseWriter& w, http::Request& r, const useCases::StoryListQuery& q) const {
  const useCases::StoryListPage page = listUseCase->ListStoriesPage(r.Context(), q);
  writeListJSON(w, storyListResponse{page, *&q.Format, q.Caller.UserID != 0});
}

}  // namespace kestrune::api::handlers::article
