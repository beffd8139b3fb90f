/*
 * Keeps the records of uploaded images in the images table. Reads share one column list and one
 * row scanner, and the helpers that build their statements add the condition for live rows, so a
 * caller supplies just its own filter. Writes carry the same condition themselves, since a deleted
 * row stays in the table with deleted_at set. Deleting and renaming judge by the number of
 * affected rows whether the image was there; the repairs of stored metadata do not look at it.
 */
#include "internal/infrastructure/persistence/repositories/image_repository.h"

#include <algorithm>

#include "internal/infrastructure/persistence/repositories/column_values.h"
#include "internal/infrastructure/persistence/repositories/conventions.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::persistence::repositories {

namespace timeutil = platform::timeutil;
namespace text = platform::text;
namespace image = domain::image;
using image::Image;
using platform::context::Context;

namespace {

// The order is a contract with scanImage, which reads by position: a column added here needs its
// read at the same place there.
const std::string imageColumns =
    "id, created_at, updated_at, path, filename, size, content_type, width, height, sha256, uploaded_by_id";

// The distinct non-empty digests held by more than one live image.
const std::string duplicatedHashes =
    "SELECT sha256 FROM images WHERE deleted_at IS NULL AND sha256 <> '' GROUP BY sha256 HAVING COUNT(*) > 1";

// Each Next takes the following column, so these lines must keep the order of imageColumns.
// Swapping two of the same type, such as width and height, would compile and silently mix up the
// values.
Image scanImage(const std::vector<sql::Value>& values) {
  cols::Reader r(values);
  Image img;
  img.ID = r.Next<uint32_t>();
  img.CreatedAt = r.Next<timeutil::Time>();
  img.UpdatedAt = r.Next<timeutil::Time>();
  img.Path = r.Next<std::string>();
  img.Filename = r.Next<std::string>();
  img.Size = r.Next<int64_t>();
  img.ContentType = r.Next<std::string>();
  img.Width = r.Next<int64_t>();
  img.Height = r.Next<int64_t>();
  img.SHA256 = r.Next<std::string>();
  img.UploadedByID = r.Next<uint32_t>();
  return img;
}

// Live rows matching the condition, in the given order.
std::vector<Image> listWhere(const sql::DB& db, std::string_view where, std::span<const sql::Value> args,
                             std::string_view order = "id ASC") {
  std::vector<Image> out;
  // The parentheses keep an OR in the condition from bypassing the test for live rows. The
  // condition and the order become part of the statement text, so values must come in through
  // args.
  for (auto rows = db.Query("SELECT " + imageColumns + " FROM images WHERE deleted_at IS NULL AND (" +
                                std::string(where) + ") ORDER BY " + std::string(order),
                            args);
       rows.Next();) {
    out.push_back(scanImage(rows.Values()));
  }
  return out;
}

// Lets callers write the arguments in braces. The span only points into the list, which lives
// until the call ends, and the rows are all read before that.
std::vector<Image> listWhere(const sql::DB& db, std::string_view where, std::initializer_list<sql::Value> args,
                             std::string_view order = "id ASC") {
  return listWhere(db, where, std::span<const sql::Value>(args.begin(), args.size()), order);
}

// A deleted image is answered like one that never existed: both throw ErrImageNotFound.
Image getLive(const sql::DB& db, uint32_t id) {
  auto row = db.QueryRow(
      "SELECT " + imageColumns + " FROM images WHERE id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1", {id});
  if (!row) throw image::ErrImageNotFound;
  return scanImage(row->Values());
}

// Expects a query whose first column is a count; without a row the answer is 0.
int64_t countOf(const sql::DB& db, const std::string& query) {
  auto row = db.QueryRow(query);
  return row ? (*row)[0].As<int64_t>() : 0;
}

}  // namespace

// The table assigns the id, so an ID set by the caller is not used. The returned copy carries the
// new id and the times as written.
Image ImageRepository::Create(const Context&, const Image& img) {
  Image out = img;
  // Read once for both fields, so an image that comes without times starts with equal creation and
  // update times.
  timeutil::Time now = cols::Now();
  if (out.CreatedAt.IsZero()) out.CreatedAt = now;
  if (out.UpdatedAt.IsZero()) out.UpdatedAt = now;
  auto res = db_.Insert(
      "INSERT INTO images (created_at, updated_at, path, filename, size, content_type, width, height, sha256, "
      "uploaded_by_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {out.CreatedAt, out.UpdatedAt, out.Path, out.Filename, out.Size, out.ContentType, out.Width, out.Height,
       out.SHA256, out.UploadedByID});
  out.ID = static_cast<uint32_t>(res.last_insert_id.value_or(0));
  return out;
}

Image ImageRepository::Get(const Context&, uint32_t id) { return getLive(db_, id); }

void ImageRepository::Delete(const Context&, uint32_t id) {
  // The condition on deleted_at makes a second deletion hit no row: it throws, and the time of the
  // first deletion stays.
  auto res = db_.Exec("UPDATE images SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL", {cols::Now(), id});
  if (res.rows_affected == 0) throw image::ErrImageNotFound;
}

std::vector<Image> ImageRepository::List(const Context&, const image::SearchQuery& query) {
  // Always true, so each filter can be added with a leading AND, and an empty query lists all live
  // images.
  std::string where = "1 = 1";
  std::vector<sql::Value> args;
  if (!query.Search.empty()) {
    // Both sides lower-cased: a case-insensitive substring match in which
    // "%", "_" and "!" match themselves.
    where += " AND LOWER(filename) LIKE ? ESCAPE '!'";
    // Arguments are added in the same order as their question marks, search before hash; a new
    // filter must add both together.
    args.emplace_back(containsPattern(text::ToLower(query.Search)));
  }
  if (!query.Hash.empty()) {
    where += " AND sha256 = ?";
    args.emplace_back(query.Hash);
  }
  return listWhere(db_, where, args);
}

std::vector<Image> ImageRepository::FindByHash(const Context&, std::string_view digest) {
  // An empty digest means that none is recorded. Searching for it would present unrelated images
  // as having the same content.
  if (digest.empty()) return {};
  return listWhere(db_, "sha256 = ?", {digest});
}

Image ImageRepository::Rename(const Context&, uint32_t id, std::string_view filename) {
  // Only the file name and the update time are written, and only while the
  // image is live: a concurrent change of its metadata stays, and a deleted
  // image stays deleted.
  auto res = db_.Exec("UPDATE images SET filename = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL",
                      {filename, cols::Now(), id});
  // No row was hit because the image is missing or deleted; the two cases are not told apart.
  if (res.rows_affected == 0) throw image::ErrImageNotFound;
  // Read again so that the answer shows the whole row, including metadata changed by others. An
  // image deleted between the two statements makes this throw as well.
  return getLive(db_, id);
}

std::vector<Image> ImageRepository::ListDuplicates(const Context&) {
  // Both the subquery and listWhere leave out deleted rows. Without the test in the subquery, a
  // live image whose only twin is deleted would still be listed. Sorting by digest first keeps
  // each group together.
  return listWhere(db_, "sha256 IN (" + duplicatedHashes + ")", {}, "sha256 ASC, id ASC");
}

image::Counts ImageRepository::Counts(const Context&) {
  image::Counts c;
  c.All = static_cast<int>(countOf(db_, "SELECT COUNT(*) FROM images WHERE deleted_at IS NULL"));
  // The grouped query gives one row per digest, so counting its rows counts groups: three images
  // with one digest and two with another make 2. The subquery has a name because some SQL dialects
  // refuse one without in FROM.
  c.DuplicateGroups = static_cast<int>(countOf(db_, "SELECT COUNT(*) FROM (" + duplicatedHashes + ") duplicated"));
  return c;
}

// The path column holds the public path, so the stored name is converted first and then compared
// as a whole.
bool ImageRepository::ExistsByStoredName(const Context&, std::string_view storedName) {
  auto row = db_.QueryRow("SELECT id FROM images WHERE path = ? AND deleted_at IS NULL LIMIT 1",
                          {image::PublicPath(storedName)});
  return row.has_value();
}

std::vector<Image> ImageRepository::ListByStoredNames(const Context&, const std::vector<std::string>& storedNames) {
  std::vector<std::string> paths;
  paths.reserve(storedNames.size());
  for (const auto& n : storedNames) paths.push_back(image::PublicPath(n));
  std::vector<Image> out;
  // Splits the paths so that no single IN list grows beyond kInListChunk entries.
  sql::ForEachChunk(paths, sql::kInListChunk, [&](std::span<const std::string> chunk) {
    auto part = listWhere(db_, "path IN (?)", {sql::In(std::vector<std::string>(chunk.begin(), chunk.end()))});
    out.insert(out.end(), part.begin(), part.end());
  });
  // One row per image even when a name was asked for twice or the names
  // were read in several chunks.
  std::sort(out.begin(), out.end(), [](const Image& a, const Image& b) { return a.ID < b.ID; });
  // std::unique drops only neighbouring repeats, so it relies on the sort by ID just before.
  out.erase(std::unique(out.begin(), out.end(), [](const Image& a, const Image& b) { return a.ID == b.ID; }),
            out.end());
  return out;
}

std::vector<Image> ImageRepository::ListMissingMetadata(const Context&) {
  // A name may be missing as empty text or as NULL, and a comparison with '' alone does not find
  // NULL.
  return listWhere(db_, "filename = '' OR filename IS NULL", {});
}

// The affected rows are not checked: for a missing or deleted image this changes nothing and
// reports nothing.
void ImageRepository::UpdateMetadata(const Context&, uint32_t id, const image::Metadata& m) {
  // The update time is not touched: this is a repair of stored data, not an
  // edit.
  db_.Exec(
      "UPDATE images SET filename = ?, size = ?, content_type = ?, width = ?, height = ?, sha256 = ? "
      "WHERE id = ? AND deleted_at IS NULL",
      {m.Filename, m.Size, m.ContentType, m.Width, m.Height, m.SHA256, id});
}

// Writes just the two values that follow from the file's bytes, so the name, dimensions and update
// time stay. A missing image is passed over in silence.
void ImageRepository::UpdateStoredContent(const Context&, uint32_t id, int64_t size, std::string_view digest) {
  db_.Exec("UPDATE images SET size = ?, sha256 = ? WHERE id = ? AND deleted_at IS NULL",
           {size, std::string(digest), id});
}

std::vector<Image> ImageRepository::ListByUploader(const Context&, uint32_t userID) {
  return listWhere(db_, "uploaded_by_id = ?", {userID});
}

std::unique_ptr<ImageRepository> NewImageRepository(const sql::DB& db) { return std::make_unique<ImageRepository>(db); }

}  // namespace kestrune::infrastructure::persistence::repositories
