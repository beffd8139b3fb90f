/*
 * Serves the routes that read, create, translate, edit, publish, unpublish and delete an article,
 * and holds helpers shared with the folder's other handlers. A request passes through the same
 * steps: path id and format, then the body decoded and validated, then a use case run for the
 * caller, then the article described and encoded. A helper that returns false or nothing after
 * taking the response writer has mostly answered already, and its caller just returns. Failures
 * thrown by use cases leave most handlers uncaught, for the guard in front of the route. Reading
 * one article first looks for a kept answer under a database stamp, and keeps the one it makes.
 */
#include <cstdio>
#include <span>

#include "api/handlers/article/internal.h"
#include "api/pkg/articleerr/articleerr.h"
#include "api/pkg/decode/decode.h"
#include "api/pkg/response/guard.h"
#include "api/pkg/response/response.h"
#include "api/pkg/validationerr/validationerr.h"
#include "api/pkg/validator/validator.h"
#include "platform/json/strict.h"
#include "platform/log/log.h"
#include "platform/sql/sql.h"
#include "platform/text/text.h"

namespace kestrune::api::handlers::article {

namespace article = domain::article;
namespace errors = platform::errors;
namespace response = pkg::response;
namespace validator = pkg::validator;
namespace decode = pkg::decode;
using pkg::access::CallerOf;

namespace {

constexpr std::string_view kBadFormat = "The format must be one of: markdown, html, json.";
constexpr std::string_view kCreateFailed = "Failed to create article";
constexpr std::string_view kDeleteFailed = "Failed to delete article";

// One body serves two requests: a new article, or a translation when story_id is given. The
// optional fields record whether a key was sent, and PostArticle decides from that which
// combinations are allowed; the rules here look at one field at a time.
struct postArticleRequest {
  std::string Title;
  std::string Body;
  std::optional<std::string> Lang;
  std::optional<uint32_t> StoryID;
  std::optional<uint32_t> SourceArticleID;
  std::optional<bool> Copy;
  std::optional<std::string> Site;

  static constexpr std::string_view ValidationName = "PostArticle";
  void ValidationFields(validator::Fields& f) const {
    f.Add("Title", Title, "required,min=3,max=200");
    f.Add("Body", Body);
    f.Add("Lang", Lang);
    f.Add("StoryID", StoryID, "omitempty,min=1");
    f.Add("SourceArticleID", SourceArticleID, "omitempty,min=1");
    f.Add("Copy", Copy);
    f.Add("Site", Site, "omitempty,sitekey");
  }
  void ReadJSON(decode::Object& o) {
    o.Field("title", Title);
    o.Field("body", Body);
    o.Field("lang", Lang);
    o.Field("story_id", StoryID);
    o.Field("source_article_id", SourceArticleID);
    o.Field("copy", Copy);
    o.Field("site", Site);
  }
};

struct postTranslationRequest {
  std::string Lang;
  std::string Title;
  std::optional<uint32_t> SourceArticleID;
  // Held as an optional so that a key left out can be told from false, which a plain bool could
  // not show.
  std::optional<bool> Copy;

  static constexpr std::string_view ValidationName = "PostTranslation";
  void ValidationFields(validator::Fields& f) const {
    f.Add("Lang", Lang, "required");
    f.Add("Title", Title, "required,min=3,max=200");
    f.Add("SourceArticleID", SourceArticleID, "omitempty,min=1");
    f.Add("Copy", Copy, "required");
  }
  void ReadJSON(decode::Object& o) {
    o.Field("lang", Lang);
    o.Field("title", Title);
    o.Field("source_article_id", SourceArticleID);
    o.Field("copy", Copy);
  }
};

// The edit body is the command itself; Format comes from the query.
struct UpdateArticleBody : useCases::UpdateArticleCommand {
  static constexpr std::string_view ValidationName = "UpdateArticleBody";
  void ValidationFields(validator::Fields& f) const {
    f.Add("Title", Title);
    f.Add("IfRevision", IfRevision, "omitempty,min=1");
    f.Add("Body", Body);
    f.Add("SiteID", SiteID, "omitempty,min=1");
    f.Add("AuthorIDs", AuthorIDs, "omitempty,unique,dive,min=1");
    checkSharedFields(f, *this);
  }
};

// The edit keys that count as an edit and may not be null (the two that may
// be are nullableArticleFields: null clears the image). "if_revision" is neither: it alone is no
// edit.
constexpr std::string_view updateArticleFields[] = {"title",
                                                    "body",
                                                    "site_id",
                                                    "author_ids",
                                                    "slug",
                                                    "excerpt",
                                                    "seo_title",
                                                    "seo_description",
                                                    "cover_image_alt",
                                                    "social_title",
                                                    "social_description",
                                                    "canonical_url",
                                                    "noindex",
                                                    "seo_dismissed"};

// The match is exact, letter case included: "Title" is not found in a list that holds "title".
bool listed(std::string_view key, std::span<const std::string_view> keys) {
  for (auto k : keys) {
    if (k == key) return true;
  }
  return false;
}

// Reads the body twice over: first the raw keys, since typed fields alone would not show a null or
// an empty edit, then the values. {"if_revision":3} counts no edit key and is refused,
// {"title":null} is refused for its null, and {"cover_image_id":null} counts as one edit and
// clears the image.
std::optional<UpdateArticleBody> readUpdateArticleBody(http::Request& r) {
  auto read = readObjectBody(r);
  if (!read) return std::nullopt;
  const json::Value& doc = *read;
  auto count = countKnownFields(doc.AsObject(), updateArticleFields, nullableArticleFields);
  if (!count || *count == 0) return std::nullopt;
  // This key is in neither list, so countKnownFields passes over it and its null has to be caught
  // here.
  if (auto rev = doc.AsObject().find("if_revision"); rev != doc.AsObject().end() && rev->second.IsNull()) {
    return std::nullopt;
  }
  UpdateArticleBody b;
  decode::Object o(&doc);
  o.Field("title", b.Title);
  o.Field("if_revision", b.IfRevision);
  o.Field("body", b.Body);
  o.Field("site_id", b.SiteID);
  o.Field("author_ids", b.AuthorIDs);
  readSharedFields(o, b);
  // One look after all the fields is enough, because the decoder remembers a mismatch. The images
  // follow separately, as they must keep null apart from absent.
  if (o.Mismatch()) return std::nullopt;
  if (!readImageID(doc, "cover_image_id", b.CoverImageID)) return std::nullopt;
  if (!readImageID(doc, "social_image_id", b.SocialImageID)) return std::nullopt;
  return b;
}

// False means the refusal has been written, so the caller must return without touching the
// response again. The same holds for validate below.
template <typename T>
bool decodeBody(http::ResponseWriter& w, http::Request& r, T& record) {
  if (!decode::JSONBody(r, record)) {
    writeBadBody(w, r);
    return false;
  }
  return true;
}

template <typename T>
bool validate(http::ResponseWriter& w, const T& record) {
  if (auto err = validator::SharedValidator().Struct(record)) {
    pkg::validationerr::Write(w, err);
    return false;
  }
  return true;
}

// The single read writes a failed answer straight to standard output.
void printWriteFailure(std::string_view line) {
  // The length is passed along because a string_view need not end in a null byte. The flush pushes
  // the text out at once instead of leaving it in the buffer.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void logLine(std::string_view line) { platform::log::Println(line); }

}  // namespace

std::optional<article::DataStamp> dataStamp(useCases::ListArticlesUseCase& list, const http::Request& r) {
  try {
    return list.Stamp(r.Context());
  } catch (const std::exception&) {
    // A stamp that would wait is no failure: it unwinds past this, and the
    // request starts over where it may wait.
    return std::nullopt;
  }
}

pkg::keptanswers::KeptAnswers::LastChange lastChange(useCases::ListArticlesUseCase& list) {
  // The lambda holds list by reference, so the use case must outlive every use of the returned
  // function.
  return [&list](uint64_t tables) { return list.LastChange(tables); };
}

bool sendKeptAnswer(pkg::keptanswers::KeptAnswers& kept, useCases::ListArticlesUseCase& list, const std::string& key,
                    const article::DataStamp& stamp, http::ResponseWriter& w, const http::Request& r, KeptTurn& turn,
                    const std::function<void(const errors::Error&)>& fail) {
  std::shared_ptr<const std::string> answer;
  try {
    // Three outcomes: a text to send, nothing when this caller has to make the answer, or an
    // error, which fail turns into a response. Only errors::Error is caught; anything else unwinds
    // to the caller.
    answer = kept.Await(key, stamp.Value, lastChange(list), r.Context(), turn);
  } catch (const errors::Error& e) {
    fail(e);
    return true;
  }
  if (!answer) return false;
  // The shared pointer keeps the text alive while it is written, even if the store lets go of its
  // entry meanwhile.
  w.WriteShared(std::move(answer));
  return true;
}

void keepAnswer(pkg::keptanswers::KeptAnswers& kept, KeptTurn& turn, const std::string& key,
                const article::DataStamp& stamp, const http::Request& r, std::string answer) {
  // What the request read, from the session's checks on: the answer
  // follows from the caller's grants too.
  const uint64_t tables = platform::sql::ConnectionScope::TablesRead(r.Context());
  // Made from a log the data version does not follow: the turn, if any,
  // is given up and its waiters make their own.
  if (platform::sql::ConnectionScope::ReadUncounted(r.Context())) return;
  // A turn is served even when the stamp had just moved, because others may be waiting for this
  // answer. Without a turn, a moved stamp means the answer is dropped here; the client has had it
  // already.
  if (turn) {
    turn.Keep(tables, std::move(answer));
  } else if (!stamp.Moved) {
    kept.Keep(key, stamp.Value, tables, std::move(answer));
  }
}

// A failed read, a parse error and a value such as [1] all come back as nothing. The caller's
// writeBadBody then asks the request itself whether the size was the cause.
std::optional<json::Value> readObjectBody(http::Request& r) {
  std::string raw;
  try {
    raw = r.ReadAll();
  } catch (const errors::Error&) {
    return std::nullopt;
  }
  json::Value doc;
  try {
    doc = json::ParseStrict(raw);
  } catch (const errors::Error&) {
    return std::nullopt;
  }
  if (!doc.IsObject()) return std::nullopt;
  return doc;
}

// Zero and nothing are different results: zero means no listed key was present, nothing means a
// forbidden null. With the edit lists, {"title":"A","cover_image_id":null,"x":1} gives 2, since
// the null is allowed for the image and x is passed over.
std::optional<int> countKnownFields(const platform::json::Object& raw, std::span<const std::string_view> nonNullable,
                                    std::span<const std::string_view> nullable) {
  int n = 0;
  for (const auto& [key, value] : raw) {
    if (listed(key, nonNullable)) {
      if (value.IsNull()) return std::nullopt;
      ++n;
    } else if (listed(key, nullable)) {
      ++n;
    }
  }
  return n;
}

// Expects a fresh out. An absent key leaves it untouched, null sets only Set, and 7 sets Set with
// Value 7. A value that is no uint32 returns false with Set already true, so out must not be used
// then.
bool readImageID(const platform::json::Value& doc, std::string_view key, article::Nullable<uint32_t>& out) {
  const platform::json::Value* v = doc.FindFold(key);
  if (!v) return true;
  out.Set = true;
  if (v->IsNull()) return true;
  auto id = decode::AsUint32(*v);
  if (!id) return false;
  out.Value = id;
  return true;
}

// The path id (thrown as a bad id) and then the format.
std::optional<std::pair<uint32_t, article::BodyFormat>> idAndFormat(http::ResponseWriter& w, const http::Request& r) {
  // The id comes before the format, so a request with both wrong is answered for its id.
  const uint32_t id = response::IDParam(r);
  auto format = parseBodyFormat(w, r);
  if (!format) return std::nullopt;
  return std::make_pair(id, *format);
}

void writeBadBody(http::ResponseWriter& w, const http::Request& r) {
  // Call this only after the body has been read, since the limit is found to be exceeded during
  // reading.
  if (r.BodyTooLarge()) {
    http::Error(w, "http: request body too large", 413);
    return;
  }
  http::Error(w, response::BadBody, 400);
}

std::optional<article::BodyFormat> parseBodyFormat(http::ResponseWriter& w, const http::Request& r) {
  // The case is folded first, so format=HTML is taken as html. A missing and an empty parameter
  // look the same here, and both mean markdown.
  std::string format = platform::text::ToLower(r.Query().Get("format"));
  if (format.empty()) return std::string(article::kBodyFormatMarkdown);
  if (format == article::kBodyFormatMarkdown || format == article::kBodyFormatHTML ||
      format == article::kBodyFormatJSON) {
    return format;
  }
  http::Error(w, kBadFormat, 400);
  return std::nullopt;
}

// False means nothing was written, and the caller must still answer, usually with a 500 in its own
// words. Missing permissions are tried before the article table.
bool writeKnownArticleError(http::ResponseWriter& w, const errors::Error& err) {
  if (pkg::access::WriteIfMissingPermission(w, err)) return true;
  return pkg::articleerr::Write(w, err);
}

void writeArticleErrorResponse(http::ResponseWriter& w, const errors::Error& err) {
  if (!writeKnownArticleError(w, err)) http::Error(w, response::InternalError, 500);
}

void writeDeleteError(http::ResponseWriter& w, const errors::Error& err) {
  if (!writeKnownArticleError(w, err)) http::Error(w, kDeleteFailed, 500);
}

// The whole body is built before any of it is sent, which is why a failure in describing or
// encoding can still become a 500. Nothing may have been written to w before the call.
std::optional<std::string> articleAnswer(http::ResponseWriter& w, http::Request& r,
                                         useCases::DescribeArticleUseCase& describe, const article::BodyFormat& format,
                                         const article::Article& version) {
  auto caller = CallerOf(r);
  useCases::ArticleDescription d;
  try {
    d = describe.Describe(r.Context(), caller, version);
  } catch (const std::exception&) {
    // The version was read: a description that fails is the server's
    // fault whatever it names, never an article answer. One that would
    // wait unwinds past this.
    http::Error(w, response::InternalError, 500);
    return std::nullopt;
  }
  try {
    return encodeArticle(format, caller, version, d);
  } catch (const std::exception&) {
    http::Error(w, response::EncodeFailed, 500);
    return std::nullopt;
  }
}

void writeArticleResponse(http::ResponseWriter& w, http::Request& r, useCases::DescribeArticleUseCase& describe,
                          int status, const article::BodyFormat& format, const LogFunc& log,
                          const article::Article& version) {
  auto body = articleAnswer(w, r, describe, format, version);
  if (!body) return;
  // Status 200 needs no call, as the first write implies it. Others must be set before the body
  // goes out.
  if (status != 200) w.WriteHeader(status);
  // The status has been sent by now, so a failed write can only be logged.
  if (auto err = w.Write(*body)) log("Failed to write response: " + err.Text());
}

void Handler::GetArticle(http::ResponseWriter& w, http::Request& r) const {
  // The same version asked for again by the same caller while nothing was
  // committed is the answer sent before, as for the list: the answer
  // follows from the stored data and the caller, whose session, account
  // and grants were checked on the way here.
  std::optional<article::DataStamp> stamp = dataStamp(*listUseCase, r);
  std::string key;
  // Declared outside the block so that a turn taken by sendKeptAnswer lasts until keepAnswer, or
  // ends with this function when a bad id, a failed read or a failed encoding cuts it short.
  KeptTurn turn;
  if (stamp) {
    // The caller is part of the key because the answer depends on the grants. User 5 without an
    // API key, taken as 0, asking for /v1/article/12?format=html gets "version 5,0
    // /v1/article/12?format=html".
    const auto caller = CallerOf(r);
    // The target as it came, where no decoded part can pass for another.
    key = "version " + std::to_string(caller.UserID) + "," + std::to_string(caller.APIKeyID) + " " + r.RequestURI;
    auto fail = [&](const errors::Error& e) { writeArticleErrorResponse(w, e); };
    // This can answer before the id and format are checked, because only requests that passed both
    // checks and were encoded reach keepAnswer.
    if (sendKeptAnswer(*keptAnswers, *listUseCase, key, *stamp, w, r, turn, fail)) return;
  }
  auto target = idAndFormat(w, r);
  if (!target) return;
  const auto& [id, format] = *target;
  const article::Article v = getUseCase->GetArticle(r.Context(), id, format, CallerOf(r));
  auto body = articleAnswer(w, r, *describeUseCase, format, v);
  if (!body) return;
  if (auto err = w.Write(*body)) printWriteFailure("Failed to write response: " + err.Text());
  // Keeping comes last because it moves the body away, which the write above still needs. A failed
  // write does not stop it: the answer is good for the next request.
  if (stamp) keepAnswer(*keptAnswers, turn, key, *stamp, r, std::move(*body));
}

void Handler::PostArticle(http::ResponseWriter& w, http::Request& r) const {
  auto format = parseBodyFormat(w, r);
  if (!format) return;
  postArticleRequest req;
  if (!decodeBody(w, r, req) || !validate(w, req)) return;
  // With story_id the body must name a language and no site, and its text is not passed on to the
  // translation command.
  if (req.StoryID) {
    // The older form of a translation of that story.
    if (req.Site || !req.Lang) {
      http::Error(w, response::BadBody, 400);
      return;
    }
    useCases::CreateTranslationCommand cmd;
    cmd.StoryID = *req.StoryID;
    cmd.Lang = *req.Lang;
    cmd.Title = req.Title;
    cmd.Copy = req.Copy;
    cmd.SourceArticleID = req.SourceArticleID;
    cmd.Format = *format;
    createTranslation(w, r, std::move(cmd));
    return;
  }
  // Both keys belong to translations only. The test is for presence, not value, so
  // {"title":"News","copy":false} is refused with 400 as well.
  if (req.SourceArticleID || req.Copy) {
    http::Error(w, response::BadBody, 400);
    return;
  }
  useCases::CreateArticleRequest create;
  create.Title = req.Title;
  create.Body = req.Body;
  create.Format = *format;
  // A language left out reaches the use case as an empty string, while an absent site stays an
  // empty optional.
  create.Lang = req.Lang.value_or("");
  create.SiteKey = req.Site;
  create.Caller = CallerOf(r);
  article::Article v;
  try {
    v = createUseCase->CreateArticle(r.Context(), create);
  } catch (const std::exception& e) {
    // The one failure of this route with its own 500 text; the older
    // translation form above answers as the translation route does.
    if (!writeKnownArticleError(w, errors::From(e))) http::Error(w, kCreateFailed, 500);
    return;
  }
  writeArticleResponse(w, r, *describeUseCase, 201, *format, logLine, v);
}

void Handler::PostTranslation(http::ResponseWriter& w, http::Request& r) const {
  auto target = idAndFormat(w, r);
  if (!target) return;
  const auto& [id, format] = *target;
  postTranslationRequest req;
  if (!decodeBody(w, r, req) || !validate(w, req)) return;
  useCases::CreateTranslationCommand cmd;
  // The source is named here by the article in the path; the older form in PostArticle sets
  // StoryID instead.
  cmd.ArticleID = id;
  cmd.Lang = req.Lang;
  cmd.Title = req.Title;
  cmd.Copy = req.Copy;
  cmd.SourceArticleID = req.SourceArticleID;
  cmd.Format = format;
  createTranslation(w, r, std::move(cmd));
}

// Both translation forms end here, so the caller is filled in at one place. Nothing is caught: a
// failure leaves before any byte is written, and the guard can still choose the status.
void Handler::createTranslation(http::ResponseWriter& w, http::Request& r,
                                useCases::CreateTranslationCommand cmd) const {
  cmd.Caller = CallerOf(r);
  const article::Article v = translationUseCase->CreateTranslation(r.Context(), cmd);
  writeArticleResponse(w, r, *describeUseCase, 201, cmd.Format, logLine, v);
}

void Handler::UpdateArticleBody(http::ResponseWriter& w, http::Request& r) const {
  auto target = idAndFormat(w, r);
  if (!target) return;
  const auto& [id, format] = *target;
  auto body = readUpdateArticleBody(r);
  if (!body) {
    writeBadBody(w, r);
    return;
  }
  if (!validate(w, *body)) return;
  // Copies just the command part out of the body record. Format is set afterwards because the body
  // never fills it.
  useCases::UpdateArticleCommand cmd = *body;
  cmd.Format = format;
  const article::Article v = updateUseCase->Update(r.Context(), id, CallerOf(r), cmd);
  writeArticleResponse(w, r, *describeUseCase, 200, format, logLine, v);
}

// Publishing and unpublishing differ only in the flag. No body is read, but the format still
// matters, as the answer is the changed article.
void Handler::setIsOnline(http::ResponseWriter& w, http::Request& r, bool online) const {
  auto target = idAndFormat(w, r);
  if (!target) return;
  const auto& [id, format] = *target;
  const article::Article v = updateUseCase->UpdateIsOnline(r.Context(), id, CallerOf(r), online, format);
  writeArticleResponse(w, r, *describeUseCase, 200, format, logLine, v);
}

void Handler::PublishArticle(http::ResponseWriter& w, http::Request& r) const { setIsOnline(w, r, true); }
void Handler::UnpublishArticle(http::ResponseWriter& w, http::Request& r) const { setIsOnline(w, r, false); }

void Handler::DeleteArticle(http::ResponseWriter& w, http::Request& r) const {
  // The 204 is written only once the deletion has returned. A bad id or a failed deletion throws
  // before that, leaving the response unstarted.
  deleteUseCase->DeleteArticle(r.Context(), response::IDParam(r), CallerOf(r));
  w.WriteHeader(204);
}

}  // namespace kestrune::api::handlers::article
