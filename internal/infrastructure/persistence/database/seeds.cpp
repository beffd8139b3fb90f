/*
 * Fills in the roles, the first site and the site languages, each inside one transaction. Roles
 * are looked up by name and either inserted with all their grants or topped up with missing ones.
 * The site seed finds or creates one site and hands it the articles that have none. Those two look
 * at the stored rows on every run, while the language seed relies on a marker and does its work
 * once. All of them need the tables to exist already.
 */
#include "internal/infrastructure/persistence/database/seeds.h"

#include <set>

#include "internal/domain/language/language.h"
#include "internal/domain/site/site.h"
#include "internal/infrastructure/persistence/database/migrate.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::persistence::database {

namespace errors = platform::errors;
namespace role = domain::role;

namespace {

const errors::Error errRecordNotFound = errors::New("record not found");

// One multi-row insert of grant rows for a role.
void InsertGrants(const sql::DB& tx, uint32_t roleID, const std::vector<role::Grant>& grants) {
  // A VALUES list without any tuple is not valid SQL, so a role with nothing to add must not reach
  // the query. Two grants give two tuples and six arguments.
  if (grants.empty()) return;
  std::string query = "INSERT INTO role_permissions (role_id, permission_key, scope) VALUES ";
  std::vector<sql::Value> args;
  args.reserve(grants.size() * 3);
  for (size_t i = 0; i < grants.size(); ++i) {
    query += i ? ", (?, ?, ?)" : "(?, ?, ?)";
    args.emplace_back(roleID);
    args.emplace_back(grants[i].Key);
    args.emplace_back(grants[i].Scope);
  }
  tx.Exec(query, args);
}

}  // namespace

std::optional<uint32_t> builtInRoleID(const sql::DB& db, std::string_view name) {
  auto row = db.QueryRow("SELECT id FROM roles WHERE name = ? AND built_in = ? ORDER BY id ASC LIMIT 1", {name, true});
  if (!row) return std::nullopt;
  return (*row)[0].As<uint32_t>();
}

uint32_t requireBuiltInRoleID(const sql::DB& db, std::string_view name) {
  if (auto id = builtInRoleID(db, name)) return *id;
  throw role::ErrRoleNotFound;
}

// Only adds grants: those the definition no longer has stay stored, and the role's version is not
// raised, so an unedited role still counts as unedited next time.
void reconcileBuiltInRole(const sql::DB& tx, uint32_t roleID, const role::Role& definition) {
  auto stored = tx.QueryRow("SELECT version FROM roles WHERE id = ? LIMIT 1", {roleID});
  if (!stored) throw errRecordNotFound;
  // The role store raises the version with every change: a role still at 1
  // was never edited, so it follows its definition. The locked Owner role
  // always holds every grant of its definition.
  if (!definition.Locked && (*stored)[0].As<uint32_t>() != 1) return;
  // Grants are compared by key alone. A key stored with another scope counts as present, so its
  // scope is left as it is.
  std::set<std::string> have;
  for (auto rows = tx.Query("SELECT permission_key FROM role_permissions WHERE role_id = ?", {roleID}); rows.Next();) {
    have.insert(rows[0].As<std::string>());
  }
  std::vector<role::Grant> missing;
  for (const auto& g : definition.Grants) {
    if (!have.count(g.Key)) missing.push_back(g);
  }
  InsertGrants(tx, roleID, missing);
}

void seedBuiltInRole(const sql::DB& tx, const role::Role& definition) {
  // Only a built-in role is found here; a custom role with the same name does not stop the insert
  // below.
  if (auto id = builtInRoleID(tx, definition.Name)) {
    reconcileBuiltInRole(tx, *id, definition);
    return;
  }
  std::optional<timeutil::Time> updatedAt;
  // A zero time is stored as NULL, meaning that the role was never updated.
  if (!definition.UpdatedAt.IsZero()) updatedAt = definition.UpdatedAt;
  const sql::Result inserted = tx.Insert(
      "INSERT INTO roles (name, description, built_in, locked, version, updated_at, updated_by) VALUES (?, ?, ?, ?, ?, "
      "?, ?)",
      {definition.Name, definition.Description, definition.BuiltIn, definition.Locked, definition.Version, updatedAt,
       definition.UpdatedBy});
  InsertGrants(tx, static_cast<uint32_t>(inserted.last_insert_id.value_or(0)), definition.Grants);
}

// The roles share one transaction, so they are stored together or not at all.
void SeedBuiltInRoles(const sql::DB& db) {
  db.Transaction([](const sql::DB& tx) {
    for (const auto& definition : role::BuiltInRoles()) seedBuiltInRole(tx, definition);
  });
}

// Sorting is_default downwards puts a default site first, and the id settles ties. With site 1
// plain and site 2 default the result is 2; with neither default it is 1.
std::optional<uint32_t> firstDefaultSite(const sql::DB& tx) {
  auto row = tx.QueryRow("SELECT id FROM sites ORDER BY is_default DESC, id ASC LIMIT 1");
  if (!row) return std::nullopt;
  return (*row)[0].As<uint32_t>();
}

// The public URL is read only when there is no site. Once one exists, a changed or invalid URL
// neither alters it nor stops the start.
uint32_t ensureDefaultSite(const sql::DB& tx, std::string_view publicURL, const timeutil::Clock& clock) {
  auto count = tx.QueryRow("SELECT count(*) FROM sites");
  if (count && (*count)[0].As<int64_t>() > 0) {
    if (auto id = firstDefaultSite(tx)) return *id;
    throw errRecordNotFound;
  }
  std::string baseURL;
  try {
    baseURL = domain::site::SeedBaseURL(publicURL);
  } catch (const std::exception& e) {
    const errors::Error cause = errors::From(e);
    // The new text names the setting to correct, while the wrapped cause keeps errors::Is working
    // for callers. The throw comes before the insert, so no site is stored.
    throw errors::WithText(
        "PUBLIC_URL " + platform::text::Quote(publicURL) + " cannot seed the first site: " + cause.Text(), cause);
  }
  const timeutil::Time now = clock.Now();
  const sql::Result inserted = tx.Insert(
      "INSERT INTO sites (name, site_key, base_url, default_social_image_id, default_robots, locale, is_default, "
      "site_name, title_template, default_description, public_url_pattern, created_at, updated_at) VALUES (?, ?, ?, "
      "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {"Default", "default", baseURL, nullptr, "index", nullptr, true, "", kDefaultTitleTemplate, "", nullptr, now,
       now});
  return static_cast<uint32_t>(inserted.last_insert_id.value_or(0));
}

void SeedDefaultSite(const sql::DB& db, std::string_view publicURL, const timeutil::Clock& clock) {
  db.Transaction([&](const sql::DB& tx) {
    const uint32_t siteID = ensureDefaultSite(tx, publicURL, clock);
    // A column update: the articles keep their updated_at.
    tx.Exec("UPDATE articles SET site_id = ? WHERE site_id IS NULL OR site_id = 0", {siteID});
  });
}

// The marker is checked and set in the same transaction as the inserts, so a failure leaves
// neither rows nor marker and the next start repeats the work.
void SeedSiteLanguageSuggestions(const sql::DB& db, const timeutil::Clock& clock) {
  db.Transaction([&](const sql::DB& tx) {
    if (markerApplied(tx, kMarkerSiteLanguageSuggestions)) return;
    std::vector<std::pair<uint32_t, std::optional<std::string>>> sites;
    // The sites are read to the end first, so that no open result is in the way when the inserts
    // run on the same transaction.
    for (auto rows = tx.Query("SELECT id, locale FROM sites ORDER BY id ASC"); rows.Next();) {
      sites.emplace_back(rows[0].As<uint32_t>(), rows[1].As<std::optional<std::string>>());
    }
    const timeutil::Time now = clock.Now();
    for (const auto& [siteID, locale] : sites) {
      const auto suggestion = domain::language::Suggest(locale);
      // A site without a usable locale gets no row, not a guessed language.
      if (!suggestion.found) continue;
      // The language is usable at once as the site's default, but confirmed stays false because it
      // was only derived from the locale.
      tx.Exec(
          "INSERT INTO site_languages (site_id, lang, is_default, enabled, confirmed, social_locale, created_at, "
          "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {siteID, suggestion.tag, true, true, false, nullptr, now, now});
    }
    // Set even when no site had a suggestion, so sites added later are not given one by this seed.
    applyMarker(tx, kMarkerSiteLanguageSuggestions, clock);
  });
}

}  // namespace kestrune::infrastructure::persistence::database
