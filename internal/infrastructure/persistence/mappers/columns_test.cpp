// Holds the mappers to the declared tables: every column of a table crosses
// to the domain record and back unchanged, unless the mapper says the store
// writes it itself. A column added to schema.cpp (which gives the row record
// its field) but left out of either direction of its mapper fails here.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "internal/infrastructure/persistence/mappers/mappers.h"
#include "internal/infrastructure/persistence/models/codec.h"
#include "internal/infrastructure/persistence/models/schema.h"

namespace kestrune::infrastructure::persistence::mappers {
namespace {

namespace sql = platform::sql;
using models::Type;
using platform::timeutil::Time;

const Time kBase = Time::FromCivil(2024, 5, 1, 10);

// A value of the column's type that no other column of the row holds and
// that is not the type's zero, so a column the mapper drops is seen.
sql::Value distinctValue(const models::Column& c, int n) {
  switch (c.type) {
    case Type::ID32:
    case Type::Uint32:
      return sql::Value(static_cast<uint32_t>(100 + n));
    case Type::ID64:
      return sql::Value(static_cast<uint64_t>(1000 + n));
    case Type::Int64:
      return sql::Value(static_cast<int64_t>(1000 + n));
    case Type::Uint8:
      return sql::Value(static_cast<uint32_t>(1 + n % 200));
    case Type::Bool:
      return sql::Value(true);
    case Type::Time:
      return sql::Value(kBase.Add(std::chrono::seconds(n)));
    case Type::Bytes:
      return sql::Value(sql::Bytes{"b" + std::to_string(n)});
    case Type::Str:
    case Type::String:
    case Type::Text:
      break;
  }
  return sql::Value("v" + std::to_string(n) + "-" + c.name);
}

struct Mapping {
  std::string table;
  // Columns whose text has a form of its own (JSON, a known word), with a
  // value of that form.
  std::map<std::string, sql::Value> shaped;
  // Columns the mapper leaves to the store, as its comment in mappers.h says.
  std::set<std::string> leftToStore;
  // Fills a row from the values, maps it to the domain record and back, and
  // gives the values of the row that came back.
  std::function<std::vector<sql::Value>(const std::vector<sql::Value>&)> roundTrip;
};

template <typename Row, typename Domain>
std::function<std::vector<sql::Value>(const std::vector<sql::Value>&)> both(Domain (*toDomain)(const Row&),
                                                                            Row (*toModel)(const Domain&)) {
  return [toDomain, toModel](const std::vector<sql::Value>& values) {
    const auto& codec = models::Codec<Row>();
    return codec.Values(toModel(toDomain(codec.Scan(values))));
  };
}

TEST(MapperColumns, EveryColumnCrossesBothWays) {
  const std::vector<Mapping> mappings = {
      {"articles",
       {{"seo_dismissed", sql::Value("[\"title_length\"]")}},
       {"id", "deleted_at", "retired_id", "seo_status", "seo_suggestions", "seo_version", "schedule_publish_at",
        "schedule_by", "schedule_at", "schedule_ran_at", "schedule_failure_reason", "schedule_failed_at",
        "schedule_api_key_id"},
       both<models::Article, domain::article::Article>(ArticleToDomain, ArticleToModel)},
      {"audit_events",
       {{"params", sql::Value("{\"from\":\"a\"}")},
        {"changes", sql::Value("[{\"field\":\"title\",\"kind\":\"text\",\"before\":\"a\",\"after\":\"b\"}]")}},
       {},
       both<models::AuditEvent, domain::audit::Event>(AuditEventToDomain, AuditEventToModel)},
      {"authors",
       {{"social_links", sql::Value("[{\"type\":\"website\",\"url\":\"https://example.com/\"}]")}},
       {"created_at", "updated_at"},
       both<models::Author, domain::author::Author>(
           +[](const models::Author& row) { return AuthorToDomain(row, 0); }, AuthorToModel)},
      {"content_types",
       {{"fields",
         sql::Value(R"([{"key":"price","label":"Price","type":"number","required":false,"unique":false,)"
                    R"("default":1,"min":0,"max":2.5,"options":[],"relation":null,"cms_visibility":"editable"}])")}},
       {},
       both<models::ContentType, domain::contenttype::ContentType>(ContentTypeToDomain, ContentTypeToModel)},
      {"entries",
       {{"data", sql::Value("{\"a\":1}")}},
       {},
       both<models::Entry, domain::entry::Entry>(EntryToDomain, EntryToModel)},
      {"history_versions",
       {{"data", sql::Value("{\"title\":\"a\"}")}},
       {},
       both<models::HistoryVersion, domain::history::Version>(HistoryVersionToDomain, HistoryVersionToModel)},
      {"history_settings",
       {{"excluded_types", sql::Value("[\"article\"]")}},
       {"id"},
       both<models::HistorySettings, domain::history::Settings>(HistorySettingsToDomain, HistorySettingsToModel)},
      {"users", {}, {"id"}, both<models::User, domain::user::User>(UserToDomain, UserToModel)},
      {"webhooks",
       {{"events", sql::Value("[\"article.published\"]")}, {"content_types", sql::Value("[\"recipe\"]")}},
       {},
       both<models::Webhook, domain::webhook::Webhook>(WebhookToDomain, WebhookToModel)},
  };
  for (const auto& m : mappings) {
    SCOPED_TRACE(m.table);
    const models::Table* table = models::FindTable(m.table);
    ASSERT_NE(table, nullptr);
    for (const auto& column : m.leftToStore) EXPECT_NE(table->FindColumn(column), nullptr) << column;
    std::vector<sql::Value> values;
    for (size_t i = 0; i < table->columns.size(); ++i) {
      const auto& c = table->columns[i];
      auto shaped = m.shaped.find(c.name);
      values.push_back(shaped != m.shaped.end() ? shaped->second : distinctValue(c, static_cast<int>(i)));
    }
    std::vector<sql::Value> back;
    ASSERT_NO_THROW(back = m.roundTrip(values));
    ASSERT_EQ(back.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      const std::string& column = table->columns[i].name;
      if (m.leftToStore.count(column)) continue;
      EXPECT_EQ(back[i], values[i]) << column << ": sent " << values[i].Describe() << ", came back "
                                    << back[i].Describe();
    }
  }
}

}  // namespace
}  // namespace kestrune::infrastructure::persistence::mappers
