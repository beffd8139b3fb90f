#pragma once
// Conversion between the row records (models/rows.h) and the domain records,
// as pure functions without database access; the stores call them after
// reading rows and before writing them. JSON held in text columns is written
// with the Go-compatible writer (compact, map keys sorted, <, > and &
// escaped) and read back with its parser. Only JSON can fail: decoding and
// encoding failures are thrown as errors::Error, except for the lists of
// dismissed SEO checks and of social links, which read anything that does not
// decode as an empty list.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/domain/article/article.h"
#include "internal/domain/audit/audit.h"
#include "internal/domain/author/author.h"
#include "internal/domain/contenttype/contenttype.h"
#include "internal/domain/entry/entry.h"
#include "internal/domain/history/history.h"
#include "internal/domain/passkey/passkey.h"
#include "internal/domain/role/role.h"
#include "internal/domain/user/user.h"
#include "internal/domain/webhook/webhook.h"
#include "internal/infrastructure/persistence/models/rows.h"
#include "platform/sql/value.h"

namespace kestrune::infrastructure::persistence::mappers {

namespace models = persistence::models;

// Articles. The id is not carried to the row (inserts get the database's,
// updates name the row themselves); neither are bylines, the SEO summary and
// version, the schedule (ScheduleColumns) and the soft-deletion columns.
domain::article::Article ArticleToDomain(const models::Article& row);
domain::article::Article ArticleToDomain(models::Article&& row);
models::Article ArticleToModel(const domain::article::Article& a);
// No schedule when schedule_publish_at is NULL; the scheduler's name is left
// empty for the store to fill.
std::optional<domain::article::Schedule> ScheduleToDomain(const models::Article& row);
// The seven schedule columns, in table order, with the values that set or
// clear a schedule in one update.
std::vector<std::pair<std::string, platform::sql::Value>> ScheduleColumns(
    const std::optional<domain::article::Schedule>& schedule);

models::AuditEvent AuditEventToModel(const domain::audit::Event& e);
domain::audit::Event AuditEventToDomain(const models::AuditEvent& row);

domain::author::Author AuthorToDomain(const models::Author& row, int64_t articleCount);
// The created and updated times are left zero (the store writes them).
models::Author AuthorToModel(const domain::author::Author& a);

domain::contenttype::ContentType ContentTypeToDomain(const models::ContentType& row);
models::ContentType ContentTypeToModel(const domain::contenttype::ContentType& t);

domain::entry::Entry EntryToDomain(const models::Entry& row);
models::Entry EntryToModel(const domain::entry::Entry& e);

domain::history::Version HistoryVersionToDomain(const models::HistoryVersion& row);
models::HistoryVersion HistoryVersionToModel(const domain::history::Version& v);
domain::history::Settings HistorySettingsToDomain(const models::HistorySettings& row);
// The id is not carried: the store writes row 1.
models::HistorySettings HistorySettingsToModel(const domain::history::Settings& s);

models::Passkey PasskeyToModel(const domain::passkey::Passkey& p);
// The lower-case hex SHA-256 of a credential id, by which passkeys are found.
std::string CredentialHash(const domain::passkey::Bytes& credentialID);

// The grants in the order given; an empty list when there are none.
domain::role::Role RoleToDomain(const models::Role& row, const std::vector<models::RolePermission>& permissions);

domain::user::User UserToDomain(const models::User& row);
// The id is not carried to the row (inserts get the database's, updates
// name the row themselves).
models::User UserToModel(const domain::user::User& u);

domain::webhook::Webhook WebhookToDomain(const models::Webhook& row);
models::Webhook WebhookToModel(const domain::webhook::Webhook& w);
models::WebhookDelivery WebhookDeliveryToModel(const domain::webhook::Delivery& d);

}  // namespace kestrune::infrastructure::persistence::mappers
