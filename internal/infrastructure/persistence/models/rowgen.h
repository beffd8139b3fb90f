#pragma once
// The text of the row records (rows.h) and of their codecs (codec.h), written
// from the declared tables (schema.h): the build runs tools/rowgen on
// schema.cpp and compiles what it writes, so a column is declared once and its
// field and codec entry follow it.
//
// A record is named by Table::record and holds one field per column, in column
// order. A field's name is the column's words in PascalCase with the house
// acronyms in capitals (seo_title -> SEOTitle, schedule_api_key_id ->
// ScheduleAPIKeyID); its type follows the column's type, optional where
// Column::OptionalField says NULL is a value of its own; numbers and flags
// start at the column's default or zero, and texts at a non-empty default.
#include <string>
#include <string_view>
#include <vector>

#include "internal/infrastructure/persistence/models/schema.h"

namespace kestrune::infrastructure::persistence::models::rowgen {

// "schedule_api_key_id" -> "ScheduleAPIKeyID".
std::string FieldName(std::string_view column);
// "std::optional<uint32_t> CoverImageID;", "uint32_t ContentRevision = 1;".
std::string FieldDeclaration(const Column& column);
// "struct Article {\n  uint32_t ID = 0;\n ...};\n".
std::string RecordDeclaration(const Table& table);
// The definition of Codec<Record>(): one entry per column, in column order.
std::string CodecDefinition(const Table& table);

// A generated file: its name inside the output folder, and its text.
struct File {
  std::string name;
  std::string text;
};
// records.h (the records), codecs.h (the declaration of each record's codec)
// and codecs.cpp (their definitions).
std::vector<File> Files(const std::vector<Table>& tables);

}  // namespace kestrune::infrastructure::persistence::models::rowgen
