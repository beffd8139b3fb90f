/*
 * Builds the descriptions of the built-in types from a fixed table. A row pairs a key and a
 * display name with a function that makes the fields through a small chained builder. Catalogue
 * walks the whole table, while Find stops at the matching key. Both call the row's function
 * afresh, so callers own what they get and share no mutable state. The order of rows and fields
 * here is the order clients receive.
 */
#include "internal/domain/builtintype/builtintype.h"

namespace kestrune::domain::builtintype {

using contenttype::Field;

const errors::Error ErrBuiltInTypeNotFound = errors::New("built-in type not found");

namespace {

// Builds one field description: not unique, no default, no relation, empty
// options and visibility unless a step says otherwise.
class field {
 public:
  field(std::string key, std::string label, std::string_view type) {
    f_.Key = std::move(key);
    f_.Label = std::move(label);
    f_.Type = std::string(type);
  }
  // The setters return the builder itself so that calls chain. The temporary lives until the end
  // of the full expression, by which time build has copied the field out.
  field& required() {
    f_.Required = true;
    return *this;
  }
  // What the bound limits depends on the field type: for text it is the number of characters, so
  // min(3) refuses "ab".
  field& min(int n) {
    f_.Min = n;
    return *this;
  }
  field& max(int n) {
    f_.Max = n;
    return *this;
  }
  field& options(std::vector<std::string> opts) {
    f_.Options = std::move(opts);
    return *this;
  }
  Field build() const { return f_; }

 private:
  Field f_;
};

field text(std::string key, std::string label) {
  return field(std::move(key), std::move(label), contenttype::FieldText);
}

field of(std::string key, std::string label, std::string_view type) {
  return field(std::move(key), std::move(label), type);
}

// Keys must differ within a list and match the field key pattern, or ValidateFields would refuse
// the description.
std::vector<Field> articleFields() {
  return {
      text("title", "Title").required().min(3).max(200).build(),
      of("body", "Body", contenttype::FieldRichText).build(),
      text("slug", "Slug").build(),
      text("excerpt", "Excerpt").max(300).build(),
      text("seo_title", "SEO title").max(120).build(),
      text("seo_description", "SEO description").max(320).build(),
      of("is_online", "Online", contenttype::FieldBoolean).build(),
      text("canonical_url", "Canonical URL").max(2048).build(),
      of("noindex", "No index", contenttype::FieldBoolean).build(),
  };
}

std::vector<Field> authorFields() {
  return {
      text("name", "Name").required().build(),
      text("slug", "Slug").build(),
      text("bio", "Bio").build(),
      text("website", "Website").build(),
  };
}

// A select field must carry at least one option to be a valid schema, hence the two given for
// default_robots.
std::vector<Field> siteFields() {
  return {
      text("name", "Name").required().build(),
      text("key", "Key").required().build(),
      text("base_url", "Base URL").required().build(),
      of("default_robots", "Default robots", contenttype::FieldSelect).options({"index", "noindex"}).build(),
      text("locale", "Locale").build(),
      of("is_default", "Default site", contenttype::FieldBoolean).build(),
      text("site_name", "Site name").max(100).build(),
      text("title_template", "Title template").max(200).build(),
      text("default_description", "Default description").max(320).build(),
  };
}

std::vector<Field> mediaFields() {
  return {
      text("filename", "Filename").build(),
      of("size", "Size", contenttype::FieldNumber).build(),
      of("width", "Width", contenttype::FieldNumber).build(),
      of("height", "Height", contenttype::FieldNumber).build(),
      text("content_type", "Content type").build(),
  };
}

std::vector<Field> userFields() {
  return {
      text("username", "Username").required().build(),
      text("display_name", "Display name").build(),
      text("email", "Email").required().build(),
      text("role", "Role").build(),
  };
}

// Holding a function pointer instead of a vector keeps the row a literal type, which lets the
// table be constexpr; the strings and vectors are made only on request.
struct builtInTypeRow {
  const char* key;
  const char* name;
  std::vector<Field> (*fields)();
};

constexpr builtInTypeRow builtInTypeRows[] = {
    {"article", "Articles", articleFields}, {"author", "Authors", authorFields}, {"site", "Sites", siteFields},
    {"media", "Media", mediaFields},        {"user", "Users", userFields},
};

}  // namespace

void Type::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("key", Key);
  w.Field("name", Name);
  w.Key("fields");
  w.BeginArray();
  for (const auto& f : Fields) f.WriteJSON(w);
  w.EndArray();
  w.EndObject();
}

std::vector<Type> Catalogue() {
  std::vector<Type> out;
  for (const auto& row : builtInTypeRows) out.push_back(Type{row.key, row.name, row.fields()});
  return out;
}

Type Find(std::string_view key) {
  for (const auto& row : builtInTypeRows) {
    // The comparison is exact, case included: "Article" and "articles" match no row and end in the
    // throw below.
    if (key == row.key) return Type{row.key, row.name, row.fields()};
  }
  throw ErrBuiltInTypeNotFound;
}

}  // namespace kestrune::domain::builtintype
