// The SEO routes of one version: the resolved head metadata (read group) and
// the check of a draft (content.read), whose body overrides the stored
// values key by key and is refused whole on any key it does not know.
#include "api/handlers/article/internal.h"
#include "api/pkg/decode/decode.h"
#include "api/pkg/response/guard.h"
#include "api/pkg/response/response.h"
#include "api/pkg/validationerr/validationerr.h"
#include "api/pkg/validator/validator.h"

namespace kestrune::api::handlers::article {

namespace article = domain::article;
namespace errors = platform::errors;
namespace response = pkg::response;
namespace validator = pkg::validator;
namespace decode = pkg::decode;
using pkg::access::CallerOf;

namespace {

// The override keys that may not be null; the two image keys may.
constexpr std::string_view seoCheckFields[] = {
    "body",
    "slug",
    "excerpt",
    "seo_title",
    "seo_description",
    "cover_image_alt",
    "social_title",
    "social_description",
    "canonical_url",
    "noindex",
    "seo_dismissed",
};

struct CheckArticleSEOBody : useCases::CheckArticleSEOCommand {
  static constexpr std::string_view ValidationName = "CheckArticleSEOBody";
  void ValidationFields(validator::Fields& f) const {
    f.Add("Body", Body);
    checkSharedFields(f, *this);
  }
};

std::optional<CheckArticleSEOBody> readCheckBody(http::Request& r) {
  auto read = readObjectBody(r);
  if (!read) return std::nullopt;
  const json::Value& doc = *read;
  // Every key must be one of the override keys, spelled exactly.
  auto count = countKnownFields(doc.AsObject(), seoCheckFields, nullableArticleFields);
  if (!count || static_cast<size_t>(*count) != doc.AsObject().size()) return std::nullopt;
  CheckArticleSEOBody b;
  decode::Object o(&doc);
  o.Field("body", b.Body);
  readSharedFields(o, b);
  if (o.Mismatch()) return std::nullopt;
  if (!readImageID(doc, "cover_image_id", b.CoverImageID)) return std::nullopt;
  if (!readImageID(doc, "social_image_id", b.SocialImageID)) return std::nullopt;
  return b;
}

}  // namespace

void SEOHandler::Resolve(http::ResponseWriter& w, http::Request& r) const {
  const uint32_t id = response::IDParam(r);
  response::WriteJSON(w, 200, ResolveUseCase->Resolve(r.Context(), id, CallerOf(r)));
}

void SEOHandler::Check(http::ResponseWriter& w, http::Request& r) const {
  const uint32_t id = response::IDParam(r);
  auto body = readCheckBody(r);
  if (!body) {
    writeBadBody(w, r);
    return;
  }
  if (auto err = validator::SharedValidator().Struct(*body)) {
    pkg::validationerr::Write(w, err);
    return;
  }
  response::WriteJSON(w, 200, CheckUseCase->Check(r.Context(), id, CallerOf(r), *body));
}

}  // namespace kestrune::api::handlers::article
