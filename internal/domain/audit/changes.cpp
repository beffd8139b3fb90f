/*
 * Compares two states of an article, image variant, entry or content type and turns the
 * differences into Change records, and also builds the audit events that describe an entry or a
 * content type. Short values are kept as a before text and an after text, while long prose is
 * reduced to the difference in character count. Entry data is untyped JSON, so the schema's field
 * list drives that comparison and valueText turns each value into text. The functions keep no
 * state between calls, and the order of a list comes from the order of the append calls or of the
 * schema.
 */
#include "internal/domain/audit/changes.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "platform/compiler/warnings.h"
#include "platform/text/text.h"

namespace kestrune::domain::audit {

namespace {

// Counted in characters, not bytes. It bounds both the texts in a field change and the entry name,
// so a title of 300 characters is kept as its first 255.
constexpr size_t kMaxValueRunes = 255;

// Declared ahead because FieldChange uses it before its definition.
std::string valueText(const json::Value& value);

std::string Bool(bool b) { return b ? "true" : "false"; }

// The count is made signed so that BodyChange can subtract a longer text from a shorter one: 13 -
// 23 must give -10, not wrap around to a huge unsigned number.
int64_t Runes(std::string_view s) { return static_cast<int64_t>(platform::text::RuneCount(s)); }

Change BodyChange(std::string field, std::string_view before, std::string_view after) {
  Change c;
  c.Field = std::move(field);
  c.Kind = ChangeBody;
  c.Delta = Runes(after) - Runes(before);
  return c;
}

// The texts themselves are compared, not their lengths, so replacing a word by another of the same
// length is still recorded, with a Delta of 0.
void AppendBodyChange(std::vector<Change>& changes, std::string field, std::string_view before,
                      std::string_view after) {
  if (before != after) changes.push_back(BodyChange(std::move(field), before, after));
}

// The word passed as unset keeps an absent number apart from a real zero: 0 gives "0", an empty
// optional gives for example "auto".
std::string OptionalNumber(const std::optional<int64_t>& v, std::string_view unset) {
  return v ? std::to_string(*v) : std::string(unset);
}

const json::Value& ValueOf(const json::Object& data, std::string_view key) {
  // Static so that the returned reference stays valid after the call when the key is missing. A
  // found value is returned by reference into data, so data must outlive its use.
  static const json::Value none;
  auto it = data.find(key);
  return it == data.end() ? none : it->second;
}

// Expects that the caller has already found the two values to differ; it makes no comparison of
// its own. Cutting happens after that decision, so a difference beyond character 255 still yields
// a change.
Change FieldChange(const json::Value& before, const json::Value& after, const contenttype::Field& field) {
  // A missing richtext value counts as zero characters, so adding "<p>hi</p>" gives a delta of 9,
  // markup included.
  if (field.Type == "richtext") return BodyChange(field.Key, valueText(before), valueText(after));
  return TextChange(field.Key, platform::text::TruncateRunes(valueText(before), kMaxValueRunes),
                    platform::text::TruncateRunes(valueText(after), kMaxValueRunes));
}

// The result follows the order of from. Only keys are compared, so a field that keeps its key but
// gets another type or label is not listed.
json::Array KeysMissingFrom(const std::vector<contenttype::Field>& from, const std::vector<contenttype::Field>& in) {
  std::set<std::string_view> present;
  for (const auto& f : in) present.insert(f.Key);
  json::Array keys;
  for (const auto& f : from) {
    if (!present.contains(f.Key)) keys.emplace_back(f.Key);
  }
  return keys;
}

// The text a field value is shown as: "" for no value, "true"/"false", a
// number in its shortest decimal form without exponent, a text as it is,
// anything else as compact JSON.
std::string valueText(const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::Null:
      return "";
    case json::Value::Kind::Bool:
      return Bool(value.AsBool());
    case json::Value::Kind::Number: {
      // Large enough for any double in fixed notation: the largest needs 309 digits and the
      // tiniest fewer than 400 characters.
      char buf[512];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.AsNumber(), std::chars_format::fixed);
      if (ec != std::errc()) return "";
      return std::string(buf, end);
    }
    case json::Value::Kind::String:
      return value.AsString();
    case json::Value::Kind::Array:
    case json::Value::Kind::Object:
      // Leaves the switch for the JSON conversion below.
      break;
  }
  try {
    return json::Marshal(value);
  } catch (const platform::errors::Error&) {
    // A value that cannot be written as JSON reads like no value, so it does not abort the whole
    // change list.
    return "";
  }
}

}  // namespace

std::vector<Change> ArticleChanges(const article::Article& before, const article::Article& after) {
  std::vector<Change> changes;
  AppendTextChange(changes, "title", before.Title, after.Title);
  AppendTextChange(changes, "online", Bool(before.IsOnline), Bool(after.IsOnline));
  AppendBodyChange(changes, "body", before.Body, after.Body);
  return changes;
}

std::vector<Change> SEOChanges(const article::Article& before, const article::Article& after) {
  std::vector<Change> changes;
  AppendTextChange(changes, "slug", before.Slug, after.Slug);
  AppendTextChange(changes, "canonical_url", before.CanonicalURL, after.CanonicalURL);
  AppendTextChange(changes, "noindex", Bool(before.Noindex), Bool(after.Noindex));
  // The texts from here on are recorded by length alone: clearing the excerpt "short" gives -5 and
  // its wording stays out of the list.
  AppendBodyChange(changes, "excerpt", before.Excerpt, after.Excerpt);
  AppendBodyChange(changes, "seo_title", before.SEOTitle, after.SEOTitle);
  AppendBodyChange(changes, "seo_description", before.SEODescription, after.SEODescription);
  AppendBodyChange(changes, "cover_image_alt", before.CoverImageAlt, after.CoverImageAlt);
  AppendBodyChange(changes, "social_title", before.SocialTitle, after.SocialTitle);
  AppendBodyChange(changes, "social_description", before.SocialDescription, after.SocialDescription);
  return changes;
}

std::vector<Change> VariantChanges(const image::VariantSettings& before, const image::VariantSettings& after) {
  std::vector<Change> changes;
  AppendTextChange(changes, "width", OptionalNumber(before.Width, "auto"), OptionalNumber(after.Width, "auto"));
  AppendTextChange(changes, "height", OptionalNumber(before.Height, "auto"), OptionalNumber(after.Height, "auto"));
  AppendTextChange(changes, "fit", std::string(before.Fit), std::string(after.Fit));
  AppendTextChange(changes, "format", std::string(before.Format), std::string(after.Format));
  AppendTextChange(changes, "quality", OptionalNumber(before.Quality, "none"), OptionalNumber(after.Quality, "none"));
  return changes;
}

std::vector<Change> EntryChanges(const std::vector<contenttype::Field>& fields, const json::Object& before,
                                 const json::Object& after) {
  std::vector<Change> changes;
  for (const auto& field : fields) {
    const json::Value& b = ValueOf(before, field.Key);
    const json::Value& a = ValueOf(after, field.Key);
    // Compares JSON values rather than their texts, so [1,2] equals [1.0,2.0]. ValueOf gives null
    // for a missing key, which makes it equal to an explicit null.
    if (!(b == a)) changes.push_back(FieldChange(b, a, field));
  }
  return changes;
}

std::pair<std::vector<Change>, json::Object> ContentTypeChanges(const contenttype::ContentType& before,
                                                                const contenttype::ContentType& after) {
  std::vector<Change> changes;
  AppendTextChange(changes, "name", before.Name, after.Name);
  AppendTextChange(changes, "single", Bool(before.Single), Bool(after.Single));
  // An unset icon and an empty one read the same, so going from one to the other is no change.
  AppendTextChange(changes, "icon", before.Icon.value_or(""), after.Icon.value_or(""));
  json::Object params;
  // Swapping the arguments turns the same helper from "added" to "removed". Going from fields a,
  // keep to keep, b gives fields_added ["b"] and fields_removed ["a"].
  if (auto added = KeysMissingFrom(after.Fields, before.Fields); !added.empty()) {
    params["fields_added"] = std::move(added);
  }
  if (auto removed = KeysMissingFrom(before.Fields, after.Fields); !removed.empty()) {
    params["fields_removed"] = std::move(removed);
  }
  return {std::move(changes), std::move(params)};
}

std::string EntryName(const std::vector<contenttype::Field>& fields, uint32_t entryID, const json::Object& data) {
  // Needed before front(), which is undefined on an empty list. Only the first field is tried;
  // when its text is empty the id is used, even if later fields have values.
  if (!fields.empty()) {
    std::string text = valueText(ValueOf(data, fields.front().Key));
    if (!text.empty()) return platform::text::TruncateRunes(text, kMaxValueRunes);
  }
  KESTRUNE_GCC12_STRING_RESTRICT_BEGIN
  return "#" + std::to_string(entryID);
  KESTRUNE_GCC12_STRING_RESTRICT_END
}

// The name is taken from the data passed in, so the caller decides whether the target shows the
// old or the new one.
Target EntryTarget(const std::vector<contenttype::Field>& fields, uint32_t entryID, const json::Object& data) {
  return NewTarget("entry", std::to_string(entryID), EntryName(fields, entryID, data));
}

// Changes stays empty here; a caller that has a change list must add it to the event.
Event EntryEvent(std::string action, uint32_t entryID, const json::Object& data,
                 const contenttype::ContentType& contentType) {
  Event e = NewEvent(std::move(action), CategoryContent);
  e.Target = EntryTarget(contentType.Fields, entryID, data);
  e.Params["content_type"] = contentType.Key;
  return e;
}

Event ContentTypeEvent(std::string action, const contenttype::ContentType& contentType) {
  Event e = NewEvent(std::move(action), CategoryContent);
  e.Target = NewTarget("content_type", std::to_string(contentType.ID), contentType.Name);
  e.Params["content_type"] = contentType.Key;
  return e;
}

}  // namespace kestrune::domain::audit
