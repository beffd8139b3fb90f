#pragma once
// Conversion between the rows of the activity, author, content, entry and
// history tables and their domain records. JSON columns are written compact
// with sorted keys ("{}" and "[]" for empty objects and lists) and read back
// with numbers as floating-point values; a JSON column that does not decode
// fails the read, except social links, which read as none.
#include <cstdint>

#include "internal/domain/audit/audit.h"
#include "internal/domain/author/author.h"
#include "internal/domain/contenttype/contenttype.h"
#include "internal/domain/entry/entry.h"
#include "internal/domain/history/history.h"
#include "internal/infrastructure/persistence/models/rows.h"

namespace kestrune::infrastructure::persistence::repositories {

models::AuditEvent auditEventToRow(const domain::audit::Event& event);
domain::audit::Event auditEventToDomain(const models::AuditEvent& row);

// The row carries no times; the store writes them.
models::Author authorToRow(const domain::author::Author& author);
// With the count of live credited articles; no e-mail.
domain::author::Author authorToDomain(const models::Author& row, int64_t articleCount);

models::ContentType contentTypeToRow(const domain::contenttype::ContentType& ct);
domain::contenttype::ContentType contentTypeToDomain(const models::ContentType& row);

models::Entry entryToRow(const domain::entry::Entry& e);
domain::entry::Entry entryToDomain(const models::Entry& row);

models::HistoryVersion historyVersionToRow(const domain::history::Version& version);
// Data is decoded when the column holds text.
domain::history::Version historyVersionToDomain(const models::HistoryVersion& row);

// The row's id is left 0.
models::HistorySettings historySettingsToRow(const domain::history::Settings& settings);
domain::history::Settings historySettingsToDomain(const models::HistorySettings& row);

}  // namespace kestrune::infrastructure::persistence::repositories
