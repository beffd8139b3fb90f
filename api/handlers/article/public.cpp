// The public reads: published versions by address or by story, for anyone.
// No token or key is read; the router's only guard is the shared
// per-address budget of the public routes.
#include "api/handlers/article/internal.h"
#include "api/pkg/response/errortable.h"
#include "api/pkg/response/guard.h"
#include "api/pkg/response/response.h"
#include "internal/domain/article/errors.h"
#include "internal/domain/language/language.h"
#include "internal/domain/site/site.h"
#include "platform/log/log.h"

namespace kestrune::api::handlers::article {

namespace article = domain::article;
namespace errors = platform::errors;
namespace response = pkg::response;

namespace {

const std::vector<response::ErrorAnswer>& publicReadErrors() {
  static const std::vector<response::ErrorAnswer> rows = {
      {article::ErrArticleNotFound, 404, "article_not_found"},
      {article::ErrNoPublishedVersion, 404, "language_not_available"},
      {domain::site::ErrSiteNotFound, 404, "site_not_found"},
      {domain::language::ErrInvalidLanguageTag, 400, "invalid_language"},
  };
  return rows;
}

void writePublicError(http::ResponseWriter& w, const errors::Error& err) {
  if (!response::WriteFirstMatch(w, err, publicReadErrors())) http::Error(w, response::InternalError, 500);
}

// The article answer of an anonymous read, then the route's own keys; the
// body as sent, or nothing when an error was sent instead.
std::optional<std::string> write(http::ResponseWriter& w, const article::BodyFormat& format,
                                 const useCases::PublicArticle& a,
                                 const std::optional<std::pair<std::string, bool>>& story) {
  std::string body;
  try {
    json::Writer jw;
    jw.BeginObject();
    writeArticleKeys(jw, format, a.Caller, a.Article, a.Description);
    jw.Key("alternates");
    jw.BeginArray();
    for (const auto& alt : a.Alternates) alt.WriteJSON(jw);
    jw.EndArray();
    if (story) {
      jw.Field("requested_lang", story->first);
      jw.Field("fallback", story->second);
    }
    jw.EndObject();
    body = jw.Take();
  } catch (const std::exception&) {
    http::Error(w, response::EncodeFailed, 500);
    return std::nullopt;
  }
  if (auto err = w.Write(body)) platform::log::Println("Failed to write response: " + err.Text());
  return body;
}

}  // namespace

void PublicHandler::Lookup(http::ResponseWriter& w, http::Request& r) const {
  // A version asked for again while nothing was committed is the answer
  // sent before: it follows from the stored data and the address alone.
  std::optional<article::DataStamp> stamp = dataStamp(*listUseCase, r);
  std::string key;
  KeptTurn turn;
  if (stamp) {
    // The target as it came, where no decoded part can pass for another.
    key = "public " + r.RequestURI;
    auto fail = [&](const errors::Error& e) { writePublicError(w, e); };
    if (sendKeptAnswer(*keptAnswers, *listUseCase, key, *stamp, w, r, turn, fail)) return;
  }
  auto format = parseBodyFormat(w, r);
  if (!format) return;
  const useCases::PublicArticle a = resolveUseCase->ByLangSlug(
      r.Context(), http::URLParam(r, "key"), http::URLParam(r, "lang"), http::URLParam(r, "slug"), *format);
  auto body = write(w, *format, a, std::nullopt);
  if (body && stamp) keepAnswer(*keptAnswers, turn, key, *stamp, r, std::move(*body));
}

void PublicHandler::Story(http::ResponseWriter& w, http::Request& r) const {
  const uint32_t storyID = response::IDParam(r, "story_id");
  auto format = parseBodyFormat(w, r);
  if (!format) return;
  auto query = r.Query();
  bool fallback = query.Has("fallback");
  if (fallback && query.Get("fallback") != "default") {
    http::Error(w, response::BadBody, 400);
    return;
  }
  std::optional<std::string> lang;
  if (query.Has("lang")) lang = query.Get("lang");
  const useCases::PublicArticle a =
      resolveUseCase->ByStory(r.Context(), http::URLParam(r, "key"), storyID, lang, fallback, *format);
  write(w, *format, a, std::make_pair(a.RequestedLang, a.Fallback));
}

http::Router NewPublicRouter(std::shared_ptr<useCases::ResolvePublicArticleUseCase> resolve,
                             std::shared_ptr<useCases::ListArticlesUseCase> list,
                             std::shared_ptr<pkg::keptanswers::KeptAnswers> kept, http::Middleware publicReadLimit) {
  auto h = std::make_shared<const PublicHandler>(PublicHandler{std::move(resolve), std::move(list), std::move(kept)});
  http::Router r;
  // Router-wide: a request to a path with no route still spends the budget.
  r.Use({response::Guard(writePublicError), publicReadLimit});
  // Most reads are answers kept in memory: tried on the thread that read them.
  r.Get("/site/{key}/lang/{lang}/article/{slug}", http::TryAtOnce(http::BindMethod(h, &PublicHandler::Lookup)));
  r.Get("/site/{key}/story/{story_id}", http::BindMethod(h, &PublicHandler::Story));
  return r;
}

}  // namespace kestrune::api::handlers::article
