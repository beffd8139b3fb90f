/*
 * Decides which versions of articles and entries are kept and turns their content into comparable,
 * storable data. Settings say whether a type is recorded, how old a version may get and how many
 * bytes are allowed. NewVersion and SameData share one JSON encoding, for the size and for the
 * comparison. Article content travels to a generic map and back through DecodeArticleContent,
 * which throws the first mismatch. The number of a version being restored is carried in the
 * context, from WithRestoreSource to RestoreSourceOf.
 */
#include "internal/domain/history/history.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "platform/text/text.h"

namespace kestrune::domain::history {

const errors::Error ErrInvalidHistorySettings = errors::New("invalid history settings");
const errors::Error ErrInvalidHistoryPage = errors::New("invalid history page");
const errors::Error ErrVersionNotFound = errors::New("version not found");

namespace {

constexpr auto kDay = std::chrono::hours(24);
constexpr int64_t kMB = 1048576;

// The array length is deduced, so a list of choices can grow without a count to maintain.
template <size_t N>
bool OneOf(const int (&choices)[N], int v) {
  return std::find(std::begin(choices), std::end(choices), v) != std::end(choices);
}

// The context value is looked up by this type. Being local to the file, it cannot be named
// elsewhere, so the functions at the end are the only way to reach the number.
struct RestoreKey {
  using type = uint32_t;
};

// Sizes and comparisons both rest on this text, so a change to it affects both.
std::string Encode(const json::Object& data) { return json::Marshal(json::Value(data)); }

// How a value is named in a decoding error.
std::string Describe(const json::Value& v) {
  // Only numbers include their value in the message; the other kinds are named alone, and null
  // falls out of the switch to the last line.
  switch (v.kind()) {
    case json::Value::Kind::Bool:
      return "bool";
    case json::Value::Kind::Number:
      return "number " + json::FormatFloat(v.AsNumber());
    case json::Value::Kind::String:
      return "string";
    case json::Value::Kind::Array:
      return "array";
    case json::Value::Kind::Object:
      return "object";
    case json::Value::Kind::Null:
      break;
  }
  return "null";
}

// Follows the wording of Go's encoding/json, for example "json: cannot unmarshal string into Go
// struct field ArticleContent.noindex of type bool".
errors::Error TypeError(const json::Value& v, std::string_view field, std::string_view type) {
  return errors::New("json: cannot unmarshal " + Describe(v) + " into Go struct field ArticleContent." +
                     std::string(field) + " of type " + std::string(type));
}

// Decoding keeps going after a value of the wrong shape and reports the
// first one, leaving that field at its zero value.
class Decoder {
 public:
  void Text(const json::Value& v, std::string_view field, std::string& out) {
    // Null is not an error and leaves the target as it was; the same holds for Bool.
    if (v.IsNull()) return;
    if (!v.IsString()) return Fail(TypeError(v, field, "string"));
    out = v.AsString();
  }
  void Bool(const json::Value& v, std::string_view field, bool& out) {
    if (v.IsNull()) return;
    if (!v.IsBool()) return Fail(TypeError(v, field, "bool"));
    out = v.AsBool();
  }
  bool Uint32(const json::Value& v, std::string_view field, uint32_t& out) {
    // Null fails here, so callers that accept it must test for it first, as OptionalID does.
    if (!v.IsNumber()) {
      Fail(TypeError(v, field, "uint32"));
      return false;
    }
    double d = v.AsNumber();
    // The range is checked before the cast, because converting a double outside the range of
    // uint32_t is undefined. 4294967295 passes; 1.5 and -1 fail, and so does NaN, which is unequal
    // to itself.
    if (d < 0 || d > 4294967295.0 || std::trunc(d) != d) {
      Fail(TypeError(v, field, "uint32"));
      return false;
    }
    out = static_cast<uint32_t>(d);
    return true;
  }
  void OptionalID(const json::Value& v, std::string_view field, std::optional<uint32_t>& out) {
    if (v.IsNull()) {
      out.reset();
      return;
    }
    // Reading into a local leaves the target untouched when the value is refused.
    uint32_t id = 0;
    if (Uint32(v, field, id)) out = id;
  }
  void IDs(const json::Value& v, std::string_view field, std::vector<uint32_t>& out) {
    if (v.IsNull()) {
      out.clear();
      return;
    }
    if (!v.IsArray()) return Fail(TypeError(v, field, "[]uint32"));
    out.clear();
    for (const auto& item : v.AsArray()) {
      uint32_t id = 0;
      // The result can be ignored: a refused item has recorded its error, and a 0 holds its place.
      Uint32(item, field, id);
      out.push_back(id);
    }
  }
  void Fail(errors::Error e) {
    // Later errors are dropped, so the one reported is the first met while walking the data.
    if (!first_) first_ = std::move(e);
  }
  const errors::Error& first() const { return first_; }

 private:
  errors::Error first_;
};

}  // namespace

void Settings::Validate() const {
  if (!OneOf(RetentionDayChoices, RetentionDays) || !OneOf(SizeLimitChoices, MaxMB)) {
    throw ErrInvalidHistorySettings;
  }
}

bool Settings::Keeps(std::string_view contentTypeKey) const {
  if (!Enabled) return false;
  // Keys are compared exactly, including case.
  return std::find(ExcludedTypes.begin(), ExcludedTypes.end(), contentTypeKey) == ExcludedTypes.end();
}

std::string Settings::Recording(std::string_view contentTypeKey) const {
  // Tested before the exclusion, so an excluded type reads "off" while history is disabled. After
  // this line a false Keeps can only mean excluded.
  if (!Enabled) return "off";
  if (!Keeps(contentTypeKey)) return "excluded";
  return "on";
}

std::optional<timeutil::Time> Settings::Cutoff(timeutil::Time now) const {
  // No value means that versions do not expire by age; callers must not read it as a time.
  if (!HasAgeLimit()) return std::nullopt;
  // A day is a fixed 24 hours: 30 days go back 720 hours, whatever the calendar does.
  return now.Add(-RetentionDays * kDay);
}

// Widened before multiplying, since 2048 MB already exceeds a 32-bit int.
int64_t Settings::MaxBytes() const { return int64_t{MaxMB} * kMB; }

bool Subject::IsArticle() const { return Kind == KindArticle; }

// Any kind other than article is reported under the one entry kind, so audit records do not carry
// the subject's own kind.
std::string Subject::targetType() const { return IsArticle() ? std::string(KindArticle) : std::string(KindEntry); }

audit::TargetRef Subject::Target() const { return audit::TargetRef{targetType(), std::to_string(ID)}; }

bool Version::SameData(const json::Object& data) const {
  try {
    // Compares encoded text instead of values. If either side cannot be encoded, the data counts
    // as different and no error reaches the caller.
    return Encode(Data) == Encode(data);
  } catch (const errors::Error&) {
    return false;
  }
}

Version NewVersion(Subject subject, std::string action, json::Object data, audit::Actor actor, timeutil::Time at) {
  // Must come before the data is moved into the version below. The size is that of the JSON text,
  // so {"a":1} counts 7 bytes; if encoding throws, no version is made.
  std::string encoded = Encode(data);
  Version v;
  v.Subject = std::move(subject);
  v.Action = std::move(action);
  v.Actor = std::move(actor);
  v.CreatedAt = at;
  v.Data = std::move(data);
  v.SizeBytes = static_cast<int64_t>(encoded.size());
  return v;
}

// The keys must match the table in DecodeArticleContent, which ignores unknown members: a key
// renamed on one side only would silently lose its field. Without authors an empty array is
// written, not null.
void ArticleContent::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("title", Title);
  w.Field("body", Body);
  w.Field("excerpt", Excerpt);
  w.Field("seo_title", SEOTitle);
  w.Field("seo_description", SEODescription);
  w.Field("cover_image_id", CoverImageID);
  w.Field("cover_image_alt", CoverImageAlt);
  w.Field("social_title", SocialTitle);
  w.Field("social_description", SocialDescription);
  w.Field("social_image_id", SocialImageID);
  w.Field("canonical_url", CanonicalURL);
  w.Field("noindex", Noindex);
  w.Key("author_ids");
  w.BeginArray();
  for (auto id : AuthorIDs) w.Uint(id);
  w.EndArray();
  w.EndObject();
}

// Going through text gives the map the same shape and value kinds as content parsed from stored
// JSON.
json::Object ArticleContent::Data() const { return json::Parse(json::Marshal(*this)).AsObject(); }

ArticleContent DecodeArticleContent(const json::Object& data) {
  using Setter = std::function<void(Decoder&, ArticleContent&, const json::Value&)>;
  struct Field {
    std::string_view key;
    Setter set;
  };
  // Built once, on the first call. Each key appears again in its setter because the error message
  // needs it.
  static const std::vector<Field> fields = {
      {"title", [](Decoder& d, ArticleContent& c, const json::Value& v) { d.Text(v, "title", c.Title); }},
      {"body", [](Decoder& d, ArticleContent& c, const json::Value& v) { d.Text(v, "body", c.Body); }},
      {"excerpt", [](Decoder& d, ArticleContent& c, const json::Value& v) { d.Text(v, "excerpt", c.Excerpt); }},
      {"seo_title", [](Decoder& d, ArticleContent& c, const json::Value& v) { d.Text(v, "seo_title", c.SEOTitle); }},
      {"seo_description",
       [](Decoder& d, ArticleContent& c, const json::Value& v) { d.Text(v, "seo_description", c.SEODescription); }},
      {"cover_image_id",
       [](Decoder& d, ArticleContent& c, const json::Value& v) { d.OptionalID(v, "cover_image_id", c.CoverImageID); }},
      {"cover_image_alt",
       [](Decoder& d, ArticleContent& c, const json::Value& v) { d.Text(v, "cover_image_alt", c.CoverImageAlt); }},
      {"social_title",
       [](Decoder& d, ArticleContent& c, const json::Value& v) { d.Text(v, "social_title", c.SocialTitle); }},
      {"social_description", [](Decoder& d, ArticleContent& c,
                                const json::Value& v) { d.Text(v, "social_description", c.SocialDescription); }},
      {"social_image_id", [](Decoder& d, ArticleContent& c,
                             const json::Value& v) { d.OptionalID(v, "social_image_id", c.SocialImageID); }},
      {"canonical_url",
       [](Decoder& d, ArticleContent& c, const json::Value& v) { d.Text(v, "canonical_url", c.CanonicalURL); }},
      {"noindex", [](Decoder& d, ArticleContent& c, const json::Value& v) { d.Bool(v, "noindex", c.Noindex); }},
      {"author_ids", [](Decoder& d, ArticleContent& c, const json::Value& v) { d.IDs(v, "author_ids", c.AuthorIDs); }},
  };
  ArticleContent content;
  Decoder decoder;
  // Members are matched to fields as a JSON decoder matches them: the exact
  // key, else one equal under case folding; unknown members are ignored.
  for (const auto& [key, value] : data) {
    // The exact pass covers the whole table before case is ignored, so "Title" reaches the title
    // field only after no exact key was found.
    const Field* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (platform::text::EqualFold(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match != nullptr) match->set(decoder, content, value);
  }
  // Thrown only after the whole map was visited; the partly filled content is discarded.
  if (decoder.first()) throw decoder.first();
  return content;
}

void Paging::Validate() const {
  // Pages start at 1 and the size must be one of the listed ones; nothing is adjusted to fit.
  if (Page < 1 || !OneOf(PageSizes, Size)) throw ErrInvalidHistoryPage;
}

context::Context WithRestoreSource(const context::Context& ctx, uint32_t number) {
  // The number lives in the returned context, so callers must pass that one on; the given context
  // is unchanged.
  return context::WithValue<RestoreKey>(ctx, number);
}

std::optional<uint32_t> RestoreSourceOf(const context::Context& ctx) {
  const uint32_t* n = ctx.Value<RestoreKey>();
  // A missing number is told apart from a stored 0 here, whereas RestoredFrom returns 0 for both.
  if (n == nullptr) return std::nullopt;
  return *n;
}

context::Context WithRestore(const context::Context& ctx, uint32_t number) { return WithRestoreSource(ctx, number); }

uint32_t RestoredFrom(const context::Context& ctx) { return RestoreSourceOf(ctx).value_or(0); }

}  // namespace kestrune::domain::history
