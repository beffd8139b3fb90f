/*
 * Stores image presets, the records of their cached renderings and the usage counts through SQL. A
 * repository method first binds its stored handle to the caller's context, then runs its
 * statements on that bound handle. Rows become domain values through readers that depend on column
 * order, so a column list and its reader have to change together. Usage and cached files meet in
 * the database: recording a batch moves a file's last request time, and the queries for unused
 * files later read it. Statements that insert or update have one form for MySQL and another for
 * the other dialects.
 */
#include "internal/infrastructure/persistence/repositories/variant_repository.h"

#include <cstdio>

#include "internal/infrastructure/persistence/database/database.h"
#include "internal/infrastructure/persistence/repositories/column_values.h"
#include "internal/infrastructure/persistence/repositories/conventions.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace errors = platform::errors;
namespace timeutil = platform::timeutil;
namespace image = domain::image;
using image::Variant;
using image::VariantFile;
using platform::context::Context;

namespace {

// The order matters twice: scanVariant reads the columns by position, and Create uses this same
// list for its INSERT, with ten placeholders and ten values.
const std::string variantColumns =
    "name, width, height, fit, format, quality, generate_on_upload, enabled, created_at, updated_at";
// created_at and last_requested_at are left out, so a VariantFile carries neither; they are used
// only inside SQL conditions and updates.
const std::string fileColumns = "id, variant_name, source_name, cached_name, content_type, size, fingerprint";
// A cached file is unused since a cut-off when its last request, or its
// creation when it was never requested, lies before the cut-off.
const std::string unusedCondition = "variant_name IN (?) AND COALESCE(last_requested_at, created_at) < ?";

// The reader hands out values one after the other, so the assignments must stay in the order of
// variantColumns. Width, height and quality may be null in the table and are read as optionals.
Variant scanVariant(const std::vector<sql::Value>& values) {
  cols::Reader r(values);
  Variant v;
  v.Name = r.Next<std::string>();
  v.Width = r.Next<std::optional<int64_t>>();
  v.Height = r.Next<std::optional<int64_t>>();
  v.Fit = r.Next<std::string>();
  v.Format = r.Next<std::string>();
  v.Quality = r.Next<std::optional<int64_t>>();
  v.GenerateOnUpload = r.Next<bool>();
  v.Enabled = r.Next<bool>();
  v.CreatedAt = r.Next<timeutil::Time>();
  v.UpdatedAt = r.Next<timeutil::Time>();
  return v;
}

// Reads by position as well, in the order of fileColumns.
VariantFile scanFile(const std::vector<sql::Value>& values) {
  cols::Reader r(values);
  VariantFile f;
  f.ID = r.Next<uint32_t>();
  f.VariantName = r.Next<std::string>();
  f.SourceName = r.Next<std::string>();
  f.CachedName = r.Next<std::string>();
  f.ContentType = r.Next<std::string>();
  f.Size = r.Next<int64_t>();
  f.Fingerprint = r.Next<std::string>();
  return f;
}

// Both where and tail are pasted into the statement as text, so callers pass fixed SQL there and
// put values in args. The args follow the order of the placeholders; those of tail come last,
// because it stands after ORDER BY.
std::vector<VariantFile> listFiles(const sql::DB& db, std::string_view where, std::span<const sql::Value> args,
                                   std::string_view tail = "") {
  std::vector<VariantFile> out;
  for (auto rows = db.Query("SELECT " + fileColumns + " FROM image_variant_files WHERE " + std::string(where) +
                                " ORDER BY id ASC" + std::string(tail),
                            args);
       rows.Next();) {
    out.push_back(scanFile(rows.Values()));
  }
  return out;
}

// One shared read of the grouped totals.
std::map<std::string, image::VariantFileTotals> totalsBy(const sql::DB& db, const std::string& column) {
  std::map<std::string, image::VariantFileTotals> out;
  // The column name becomes part of the statement, since a placeholder cannot stand for a column.
  // A name without files forms no group and is therefore absent from the map instead of present
  // with zeros.
  for (auto rows = db.Query("SELECT " + column + ", COUNT(*) AS files, COALESCE(SUM(size), 0) AS bytes " +
                            "FROM image_variant_files GROUP BY " + column);
       rows.Next();) {
    // Files of 100 and 50 bytes under "thumb" give the entry thumb: {2, 150}.
    out[rows[0].As<std::string>()] = image::VariantFileTotals{rows[1].As<int>(), rows[2].As<int64_t>()};
  }
  return out;
}

}  // namespace

// The zero padding makes text order equal to date order for four-digit years: "0987-12-01" sorts
// before "2024-03-09". The date is taken in UTC, so one instant maps to the same day on any host.
std::string rejectionDay(timeutil::Time t) {
  auto c = t.UTC();
  // A four-digit year needs ten characters and the terminator; snprintf cuts off anything that
  // would not fit.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
  return buf;
}

// ---- presets ----

std::vector<Variant> VariantRepository::List(const Context& ctx) {
  const sql::DB db = db_.WithContext(ctx);
  std::vector<Variant> out;
  for (auto rows = db.Query("SELECT " + variantColumns + " FROM image_variants ORDER BY name ASC"); rows.Next();) {
    out.push_back(scanVariant(rows.Values()));
  }
  return out;
}

Variant VariantRepository::Get(const Context& ctx, std::string_view name) {
  const sql::DB db = db_.WithContext(ctx);
  auto row = db.QueryRow("SELECT " + variantColumns + " FROM image_variants WHERE name = ? LIMIT 1", {name});
  // The missing row becomes the domain's own error, so callers need not know about SQL results.
  if (!row) throw image::ErrVariantNotFound;
  return scanVariant(row->Values());
}

// Works on a copy, because missing times are filled in and v is const. That copy is returned
// without reading the row again.
Variant VariantRepository::Create(const Context& ctx, const Variant& v) {
  const sql::DB db = db_.WithContext(ctx);
  Variant out = v;
  // The clock is read once, so a preset created without times gets the same value for both. Times
  // the caller has set are kept.
  timeutil::Time now = cols::Now();
  if (out.CreatedAt.IsZero()) out.CreatedAt = now;
  if (out.UpdatedAt.IsZero()) out.UpdatedAt = now;
  try {
    db.Exec("INSERT INTO image_variants (" + variantColumns + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {out.Name, sql::Value(out.Width), sql::Value(out.Height), out.Fit, out.Format, sql::Value(out.Quality),
             out.GenerateOnUpload, out.Enabled, out.CreatedAt, out.UpdatedAt});
  } catch (const errors::Error& e) {
    // The name is the primary key: its refusal says that the name is taken,
    // and the stored preset stays as it was.
    if (database::IsUniqueViolation(db, e)) throw image::ErrVariantExists;
    // Any other database error goes on unchanged.
    throw;
  }
  return out;
}

// The name only selects the row, so a preset cannot be renamed here, and created_at is not among
// the columns set. An empty optional is written as null and does not keep the old value.
Variant VariantRepository::Update(const Context& ctx, const Variant& v) {
  const sql::DB db = db_.WithContext(ctx);
  auto res = db.Exec(
      "UPDATE image_variants SET width = ?, height = ?, fit = ?, format = ?, quality = ?, generate_on_upload = ?, "
      "enabled = ?, updated_at = ? WHERE name = ?",
      {sql::Value(v.Width), sql::Value(v.Height), v.Fit, v.Format, sql::Value(v.Quality), v.GenerateOnUpload, v.Enabled,
       v.UpdatedAt, v.Name});
  if (res.rows_affected == 0) throw image::ErrVariantNotFound;
  // The result comes from the table, not from v, so it shows the stored creation time even when
  // v.CreatedAt holds something else.
  return Get(readBack(ctx), v.Name);
}

// Touches the preset's row alone and issues no statement for its cached files. A name without a
// row is an error here, unlike in the delete of a cached file.
void VariantRepository::Delete(const Context& ctx, std::string_view name) {
  const sql::DB db = db_.WithContext(ctx);
  if (db.Exec("DELETE FROM image_variants WHERE name = ?", {name}).rows_affected == 0) {
    throw image::ErrVariantNotFound;
  }
}

// ---- cached files ----

std::optional<VariantFile> VariantFileRepository::Find(const Context& ctx, std::string_view variantName,
                                                       std::string_view sourceName) {
  const sql::DB db = db_.WithContext(ctx);
  auto row = db.QueryRow(
      "SELECT " + fileColumns + " FROM image_variant_files WHERE variant_name = ? AND source_name = ? LIMIT 1",
      {variantName, sourceName});
  // A pair that has not been rendered yet is an ordinary answer, so it gives an empty optional and
  // no error.
  if (!row) return std::nullopt;
  return scanFile(row->Values());
}

// Insert and update are a single statement, so two renders of one pair at the same moment cannot
// both insert a row. f.ID is ignored: the database decides the id, and the returned value carries
// it.
VariantFile VariantFileRepository::Save(const Context& ctx, const VariantFile& f) {
  const sql::DB db = db_.WithContext(ctx);
  // Keyed by the pair: a re-render replaces what it rendered and keeps the
  // row's id, creation and last request.
  std::string query =
      "INSERT INTO image_variant_files (variant_name, source_name, cached_name, content_type, size, fingerprint, "
      "created_at, last_requested_at) VALUES (?, ?, ?, ?, ?, ?, ?, NULL)";
  // VALUES(column) here and excluded.column below both mean the value the insert tried to store.
  if (db.dialect() == sql::Dialect::kMySQL) {
    query +=
        " ON DUPLICATE KEY UPDATE cached_name = VALUES(cached_name), content_type = VALUES(content_type), "
        "size = VALUES(size), fingerprint = VALUES(fingerprint)";
  } else {
    // This form needs a unique index or constraint on exactly (variant_name, source_name); without
    // one the database refuses the statement.
    query +=
        " ON CONFLICT (variant_name, source_name) DO UPDATE SET cached_name = excluded.cached_name, "
        "content_type = excluded.content_type, size = excluded.size, fingerprint = excluded.fingerprint";
  }
  // The current time reaches created_at only when the row is new, as the update part does not name
  // that column.
  db.Exec(query, {f.VariantName, f.SourceName, f.CachedName, f.ContentType, f.Size, f.Fingerprint, cols::Now()});
  // The second query fetches the id, old or new. If the row is deleted between the two statements,
  // the caller gets a default VariantFile.
  return Find(ctx, f.VariantName, f.SourceName).value_or(VariantFile{});
}

std::vector<VariantFile> VariantFileRepository::ListByVariant(const Context& ctx, std::string_view variantName) {
  const sql::DB db = db_.WithContext(ctx);
  // The one value is viewed as a span of length one, so it has to stay alive until listFiles
  // returns.
  sql::Value arg(variantName);
  return listFiles(db, "variant_name = ?", std::span<const sql::Value>(&arg, 1));
}

std::vector<VariantFile> VariantFileRepository::ListBySource(const Context& ctx, std::string_view sourceName) {
  const sql::DB db = db_.WithContext(ctx);
  sql::Value arg(sourceName);
  return listFiles(db, "source_name = ?", std::span<const sql::Value>(&arg, 1));
}

// The number of affected rows is not looked at, so deleting an id that has no row succeeds
// quietly.
void VariantFileRepository::Delete(const Context& ctx, uint32_t id) {
  const sql::DB db = db_.WithContext(ctx);
  db.Exec("DELETE FROM image_variant_files WHERE id = ?", {id});
}

std::map<std::string, image::VariantFileTotals> VariantFileRepository::Totals(const Context& ctx) {
  const sql::DB db = db_.WithContext(ctx);
  return totalsBy(db, "variant_name");
}

std::map<std::string, image::VariantFileTotals> VariantFileRepository::TotalsBySource(const Context& ctx) {
  const sql::DB db = db_.WithContext(ctx);
  return totalsBy(db, "source_name");
}

image::VariantFileTotals VariantFileRepository::UnusedTotals(const Context& ctx, const image::UnusedFilter& filter) {
  const sql::DB db = db_.WithContext(ctx);
  // Without names no file can match, so the answer is zero totals and no IN condition with an
  // empty list is built.
  if (filter.VariantNames.empty()) return {};
  // sql::In passes the whole list of names for the single placeholder inside IN (?). COUNT without
  // GROUP BY gives a row even when nothing matches, and COALESCE turns the null sum into 0.
  auto row = db.QueryRow(
      "SELECT COUNT(*) AS files, COALESCE(SUM(size), 0) AS bytes FROM image_variant_files WHERE " + unusedCondition,
      {sql::In(filter.VariantNames), filter.Cutoff});
  if (!row) return {};
  return image::VariantFileTotals{(*row)[0].As<int>(), (*row)[1].As<int64_t>()};
}

std::vector<image::SourceTotals> VariantFileRepository::TopSources(const Context& ctx, int limit) {
  const sql::DB db = db_.WithContext(ctx);
  std::vector<image::SourceTotals> out;
  // The name breaks ties, so the cut made by LIMIT is repeatable: with a.png and c.png both at 125
  // bytes, a.png comes first.
  for (auto rows =
           db.Query("SELECT source_name, COUNT(*) AS files, COALESCE(SUM(size), 0) AS bytes FROM image_variant_files "
                    "GROUP BY source_name ORDER BY bytes DESC, source_name ASC LIMIT ?",
                    {limit});
       rows.Next();) {
    out.push_back(image::SourceTotals{rows[0].As<std::string>(), rows[1].As<int>(), rows[2].As<int64_t>()});
  }
  return out;
}

// The caller passes the last id of the previous page as afterID, or 0 for the first page. With ids
// 1 to 4 and a limit of 3, the first call gives 1, 2, 3 and the call after id 3 gives 4.
std::vector<VariantFile> VariantFileRepository::ListPage(const Context& ctx, const image::VariantFileFilter& filter,
                                                         uint32_t afterID, int limit) {
  const sql::DB db = db_.WithContext(ctx);
  // Keyset paging by id: rows deleted between pages cannot shift the next.
  std::string where = "id > ?";
  // Values are appended in the same order as their conditions are added to where; moving one
  // without the other would bind the wrong values.
  std::vector<sql::Value> args{afterID};
  if (!filter.VariantName.empty()) {
    where += " AND variant_name = ?";
    args.emplace_back(filter.VariantName);
  }
  if (!filter.SourceName.empty()) {
    where += " AND source_name = ?";
    args.emplace_back(filter.SourceName);
  }
  if (filter.Unused) {
    // An unused filter that names no variant matches nothing, whereas an absent one leaves the
    // files unrestricted.
    if (filter.Unused->VariantNames.empty()) return {};
    where += " AND " + unusedCondition;
    args.emplace_back(sql::In(filter.Unused->VariantNames));
    args.emplace_back(filter.Unused->Cutoff);
  }
  // Bound last, because LIMIT follows all the conditions in the finished statement.
  args.emplace_back(limit);
  return listFiles(db, where, args, " LIMIT ?");
}

// ---- usage ----

void VariantUsageRepository::Record(const Context& ctx, const image::VariantUsageBatch& batch) {
  const sql::DB db = db_.WithContext(ctx);
  // The text depends only on the dialect, so it is built once and reused for each rejection in the
  // batch.
  std::string addRejections = "INSERT INTO image_variant_rejection_days (day, count) VALUES (?, ?)";
  if (db.dialect() == sql::Dialect::kMySQL) {
    addRejections += " ON DUPLICATE KEY UPDATE count = count + VALUES(count)";
  } else {
    // The table name marks the stored count and excluded the incoming one: a stored 3 and an
    // incoming 4 give 7.
    addRejections += " ON CONFLICT (day) DO UPDATE SET count = image_variant_rejection_days.count + excluded.count";
  }
  // Hits, rejection counts and pruning share one transaction, so an error in a later statement
  // also undoes the earlier ones.
  db.Transaction([&](const sql::DB& tx) {
    // A request time only moves forward, also when flushes overlap.
    for (const auto& hit : batch.Hits) {
      // The hit's time is bound twice, as the new value and as the guard. With 05:00 stored, a hit
      // at 02:00 matches no row, and neither does a hit for a pair that was never saved.
      tx.Exec(
          "UPDATE image_variant_files SET last_requested_at = ? WHERE variant_name = ? AND source_name = ? "
          "AND (last_requested_at IS NULL OR last_requested_at < ?)",
          {hit.At, hit.VariantName, hit.SourceName, hit.At});
    }
    // Day counts are added in the database, never read and rewritten.
    for (const auto& r : batch.Rejections) tx.Exec(addRejections, {rejectionDay(r.Day), r.Count});
    // A zero time means that this batch prunes nothing.
    if (!batch.PruneBefore.IsZero()) {
      // The cut-off is reduced to its day: 2024-03-10 03:00 removes 2024-03-09 and keeps all of
      // 2024-03-10. It runs after the additions, so a count just added for an older day goes too.
      tx.Exec("DELETE FROM image_variant_rejection_days WHERE day < ?", {rejectionDay(batch.PruneBefore)});
    }
  });
}

// Whole days are counted, so t is in effect rounded down to the start of its UTC day: asking from
// 23:00 includes all of that day's refusals. Without matching rows the sum is 0.
int VariantUsageRepository::RejectedSince(const Context& ctx, timeutil::Time t) {
  const sql::DB db = db_.WithContext(ctx);
  auto row =
      db.QueryRow("SELECT COALESCE(SUM(count), 0) FROM image_variant_rejection_days WHERE day >= ?", {rejectionDay(t)});
  return row ? (*row)[0].As<int>() : 0;
}

// The repository keeps its own copy of the handle, not the reference passed in.
std::unique_ptr<VariantRepository> NewVariantRepository(const sql::DB& db) {
  return std::make_unique<VariantRepository>(db);
}
std::unique_ptr<VariantFileRepository> NewVariantFileRepository(const sql::DB& db) {
  return std::make_unique<VariantFileRepository>(db);
}
std::unique_ptr<VariantUsageRepository> NewVariantUsageRepository(const sql::DB& db) {
  return std::make_unique<VariantUsageRepository>(db);
}

}  // namespace kestrune::infrastructure::persistence::repositories
