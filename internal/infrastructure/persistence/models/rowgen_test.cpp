/*
 * Compares the generator's output with exact text, from the smallest piece to the largest: a
 * field's name, its declaration, the record and codec of one small hand-built table, and the files
 * made from the declared tables. The first three tests build their own columns, so a schema change
 * leaves them alone; the last reads Tables() and so covers a new table without an edit here. Since
 * whole strings are compared, a change of spacing or of a generated comment shows up as a failure
 * too.
 */
#include "internal/infrastructure/persistence/models/rowgen.h"

#include <gtest/gtest.h>

namespace kestrune::infrastructure::persistence::models::rowgen {
namespace {

// Sets only the name and the type, so a case shows each further property it depends on as a
// chained call. Returning by value lets such a chain start on the temporary.
Column col(std::string name, Type type) {
  Column c;
  c.name = std::move(name);
  c.type = type;
  return c;
}

TEST(RowGen, FieldNamesSpellTheHouseAcronymsInCapitals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"id", "ID"},
      {"title", "Title"},
      {"seo_title", "SEOTitle"},
      {"canonical_url", "CanonicalURL"},
      {"schedule_api_key_id", "ScheduleAPIKeyID"},
      {"ip", "IP"},
      {"retention_max_gb", "RetentionMaxGB"},
      {"max_mb", "MaxMB"},
      {"sha256", "SHA256"},
      // Words that only begin like an acronym keep their case.
      {"identity_url_list", "IdentityURLList"},
      {"ipv6_seen", "Ipv6Seen"},
      {"noindex", "Noindex"},
      {"type_key", "TypeKey"},
  };
  // The column is printed with a mismatch, and EXPECT lets the remaining cases run, so one run
  // shows every wrong name.
  for (const auto& [column, field] : cases) EXPECT_EQ(FieldName(column), field) << column;
}

TEST(RowGen, FieldsFollowTypeNullabilityAndDefault) {
  // The setters change the column they are called on, which is why the results of these statements
  // can be dropped.
  Column created = col("created_at", Type::Time);
  created.Null().SetOnInsert();
  Column updated = col("updated_at", Type::Time);
  updated.Null().SetOnInsertAndUpdate();
  // The value holds a quote, a backslash and a newline. Quotes and backslashes gain a backslash,
  // and the newline becomes \012: an octal escape ends after three digits, so a digit following it
  // in the text could not be read as part of it.
  Column quoted = col("template", Type::Text);
  quoted.DefaultText("say \"hi\"\\\n");
  const std::vector<std::pair<Column, std::string>> cases = {
      {col("id", Type::ID32), "uint32_t ID = 0;"},
      {col("id", Type::ID64), "uint64_t ID = 0;"},
      {col("id", Type::Str), "std::string ID;"},
      {col("flags", Type::Uint8), "uint8_t Flags = 0;"},
      {col("size", Type::Int64), "int64_t Size = 0;"},
      {col("edit_revision", Type::Uint32).DefaultInt(1), "uint32_t EditRevision = 1;"},
      {col("retired_id", Type::Uint32).DefaultInt(0), "uint32_t RetiredID = 0;"},
      {col("security", Type::Bool), "bool Security = false;"},
      {col("enabled", Type::Bool).DefaultBool(true), "bool Enabled = true;"},
      {col("locked", Type::Bool).DefaultBool(false), "bool Locked = false;"},
      {col("session", Type::Bytes), "Bytes Session;"},
      {col("expires_at", Type::Time), "Time ExpiresAt;"},
      {col("name", Type::String), "std::string Name;"},
      {col("slug", Type::Str).DefaultText(""), "std::string Slug;"},
      {col("time_zone", Type::Str).DefaultText("UTC"), "std::string TimeZone = \"UTC\";"},
      {quoted, R"(std::string Template = "say \"hi\"\\\012";)"},
      // NULL of its own: optional, and no start value (a default is the
      // database's, for rows written without the column).
      {col("deleted_at", Type::Time).Null(), "std::optional<Time> DeletedAt;"},
      {col("cover_image_id", Type::Uint32).Null(), "std::optional<uint32_t> CoverImageID;"},
      {col("locale", Type::Str).Null(), "std::optional<std::string> Locale;"},
      {col("quality", Type::Int64).Null().DefaultInt(80), "std::optional<int64_t> Quality;"},
      {col("public_key", Type::Bytes).Null(), "std::optional<Bytes> PublicKey;"},
      // NULL read as zero: the automatic times and the columns that say so.
      {created, "Time CreatedAt;"},
      {updated, "Time UpdatedAt;"},
      {col("expires_at", Type::Time).Null().ZeroWhenNull(), "Time ExpiresAt;"},
      {col("site_id", Type::Uint32).Null().ZeroWhenNull(), "uint32_t SiteID = 0;"},
      {col("title", Type::String).Null().ZeroWhenNull(), "std::string Title;"},
  };
  for (const auto& [column, declaration] : cases) EXPECT_EQ(FieldDeclaration(column), declaration) << column.name;
}

// A small table through both generated pieces: the record notes the column
// whose NULL reads as zero, and the codec names every column with its field.
TEST(RowGen, RecordAndCodecOfATable) {
  Table t;
  t.name = "notes";
  t.record = "Note";
  // One column of each kind: id is plain with a zero start, body accepts NULL but stays a plain
  // string, and seen_at becomes optional.
  t.columns = {col("id", Type::ID32), col("body", Type::Text).Null().ZeroWhenNull(), col("seen_at", Type::Time).Null()};
  t.primaryKey = {"id"};
  EXPECT_EQ(RecordDeclaration(t),
            "// The rows of notes.\n"
            "struct Note {\n"
            "  uint32_t ID = 0;\n"
            "  std::string Body;  // NULL reads as zero\n"
            "  std::optional<Time> SeenAt;\n"
            "};\n");
  EXPECT_EQ(CodecDefinition(t),
            "template <>\n"
            "const RowCodec<Note>& Codec<Note>() {\n"
            "  static const RowCodec<Note> codec = [] {\n"
            "    RowCodec<Note> c;\n"
            "    c.Add(\"id\", &Note::ID);\n"
            "    c.Add(\"body\", &Note::Body);\n"
            "    c.Add(\"seen_at\", &Note::SeenAt);\n"
            "    return c;\n"
            "  }();\n"
            "  return codec;\n"
            "}\n");
}

// Each file says it is generated and from what, and holds every table once.
TEST(RowGen, FilesOpenWithTheirOriginAndHoldEveryTable) {
  // The size is asserted, not just expected, because the lines below index files[0] to files[2].
  const auto files = Files(Tables());
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, "records.h");
  EXPECT_EQ(files[1].name, "codecs.h");
  EXPECT_EQ(files[2].name, "codecs.cpp");
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test;
    // text in front of the header gives npos.
    EXPECT_EQ(f.text.rfind("// Generated by kestrune_rowgen (tools/rowgen/rowgen.cpp) from the tables declared in\n"
                           "// internal/infrastructure/persistence/models/schema.cpp",
                           0),
              0u);
    for (const auto& t : Tables()) {
      // The closing " {" or ">" belongs to the mark: without it the search for Image would also
      // hit ImageVariant and count a second occurrence.
      const std::string mark =
          f.name == "records.h" ? "struct " + t.record + " {" : "RowCodec<" + t.record + ">& Codec<";
      const size_t at = f.text.find(mark);
      EXPECT_NE(at, std::string::npos) << t.record;
      // Searching on from at + 1 finds a repeated declaration. If the first search failed, npos +
      // 1 wraps to 0 and this one finds nothing either, so a missing table is reported once.
      EXPECT_EQ(f.text.find(mark, at + 1), std::string::npos) << t.record;
    }
  }
}

}  // namespace
}  // namespace kestrune::infrastructure::persistence::models::rowgen
