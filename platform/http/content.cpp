/*
 * Answers a request with a block of bytes, or with the parts of it the client asked for.
 * ServeContent first runs the conditional headers through CheckPreconditions, which may finish the
 * answer with 304 or 412, then picks a media type, turns the Range header into merged ranges, and
 * fixes headers and length before the status goes out and the body is copied. FileServer maps a
 * URL path to an embedded file, a redirect or a listing, and hands file bytes to ServeContent. The
 * response's headers are shared state: a caller's Etag or Content-Type must be set before
 * ServeContent runs.
 */
#include "platform/http/content.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "platform/html/escape.h"
#include "platform/http/path.h"

namespace kestrune::platform::http {

namespace {

// Exactly the epoch counts as no time; a value one clock tick away is a real time.
bool IsZeroTime(ModTime t) { return t.time_since_epoch().count() == 0; }

// Floors rather than truncates, so times before the epoch also round down: half a second before it
// gives -1, not 0.
int64_t UnixSeconds(ModTime t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses a non-negative decimal without sign; nothing on overflow or junk.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  // Eighteen digits always fit in int64_t, whose maximum has nineteen, so the loop below needs no
  // overflow check. Leading zeros count towards the limit.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// ---- entity tags ----

// Scans one entity tag at the start of s: returns it (with W/ and quotes)
// and the rest, or an empty tag when s does not start with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  // The returned views point into the caller's string, which must outlive them. For W/"v1", "x"
  // the tag is W/"v1" and the rest starts at the comma.
  s = TrimOWS(s);
  size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  // At least the two quotes must remain. start is 2 only when s holds those two characters, so the
  // subtraction cannot wrap.
  if (s.size() - start < 2 || s[start] != '"') return {{}, {}};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Spaces, control characters and DEL end the scan as malformed; bytes from 0x80 up are
    // accepted, which is why c is unsigned.
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {{}, {}};
  }
  return {{}, {}};
}

// Both sides must be the same strong tag: W/"v1" is refused even against itself, because its first
// character is not a quote.
bool ETagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }

// Ignores the W/ mark on either side, so W/"v1" matches "v1". A response without an Etag matches
// nothing ScanETag returns, since a scanned tag has at least its quotes.
bool ETagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// kNone means the header is absent or cannot be evaluated. It is kept apart from kTrue because
// CheckPreconditions falls back to the date headers only on kNone.
enum class Cond { kNone, kTrue, kFalse };

// Walks the comma-separated list until a tag matches strongly. The views refer to the local copy
// im, so it has to stay alive for the whole loop.
Cond CheckIfMatch(ResponseWriter& w, const Request& r) {
  std::string im = r.Header.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  std::string etag = w.Header().Get("Etag");
  std::string_view buf = im;
  for (;;) {
    buf = TrimOWS(buf);
    if (buf.empty()) break;
    if (buf[0] == ',') {
      buf.remove_prefix(1);
      continue;
    }
    // A star passes whether or not the response carries an Etag.
    if (buf[0] == '*') return Cond::kTrue;
    auto [tag, rest] = ScanETag(buf);
    // A malformed tag ends the list. Tags before it have already had their chance, so the result
    // is kFalse and the request gets 412.
    if (tag.empty()) break;
    if (ETagStrongMatch(tag, etag)) return Cond::kTrue;
    buf = rest;
  }
  return Cond::kFalse;
}

// The same walk as CheckIfMatch with the outcome reversed: a hit gives kFalse, meaning the client
// already has this content. The comparison is weak, so W/"v1" in the request hits a response
// tagged "v1".
Cond CheckIfNoneMatch(ResponseWriter& w, const Request& r) {
  std::string inm = r.Header.Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  std::string etag = w.Header().Get("Etag");
  std::string_view buf = inm;
  for (;;) {
    buf = TrimOWS(buf);
    if (buf.empty()) break;
    if (buf[0] == ',') {
      buf.remove_prefix(1);
      continue;
    }
    if (buf[0] == '*') return Cond::kFalse;
    auto [tag, rest] = ScanETag(buf);
    if (tag.empty()) break;
    if (ETagWeakMatch(tag, etag)) return Cond::kFalse;
    buf = rest;
  }
  // A header that was present but had no hit gives kTrue, even if the list broke off at a
  // malformed tag; the caller then leaves If-Modified-Since unread.
  return Cond::kTrue;
}

Cond CheckIfUnmodifiedSince(const Request& r, ModTime modtime) {
  std::string ius = r.Header.Get("If-Unmodified-Since");
  if (ius.empty() || IsZeroTime(modtime)) return Cond::kNone;
  auto t = ParseHTTPTime(ius);
  // An unreadable date counts as no condition, so it never causes a 412.
  if (!t) return Cond::kNone;
  // Both sides are cut to whole seconds: content modified at 22:13:20.25 still passes a header
  // that says 22:13:20.
  return UnixSeconds(modtime) <= UnixSeconds(*t) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfModifiedSince(const Request& r, ModTime modtime) {
  if (r.Method != "GET" && r.Method != "HEAD") return Cond::kNone;
  std::string ims = r.Header.Get("If-Modified-Since");
  if (ims.empty() || IsZeroTime(modtime)) return Cond::kNone;
  auto t = ParseHTTPTime(ims);
  if (!t) return Cond::kNone;
  // The header has whole seconds only.
  return UnixSeconds(modtime) <= UnixSeconds(*t) ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(ResponseWriter& w, const Request& r, ModTime modtime) {
  if (r.Method != "GET" && r.Method != "HEAD") return Cond::kNone;
  std::string ir = r.Header.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  // The tag form is tried first. A date cannot be mistaken for one, since it starts with neither a
  // quote nor W/.
  auto [tag, rest] = ScanETag(ir);
  if (!tag.empty()) return ETagStrongMatch(tag, w.Header().Get("Etag")) ? Cond::kTrue : Cond::kFalse;
  // A date: the range applies only to a content modified exactly then.
  if (IsZeroTime(modtime)) return Cond::kFalse;
  auto t = ParseHTTPTime(ir);
  if (!t) return Cond::kFalse;
  // Equality, not an ordering: if the content is older or newer than the client's copy, joining a
  // part to that copy could mix two versions. kFalse leads to the whole content instead.
  return UnixSeconds(modtime) == UnixSeconds(*t) ? Cond::kTrue : Cond::kFalse;
}

// Drops the headers that describe a body, since a 304 has none. Last-Modified goes too when an
// Etag is there to identify the content. The deletions must come before WriteHeader.
void WriteNotModified(ResponseWriter& w) {
  auto& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Follows the evaluation order of conditional requests: If-Match, then
// If-Unmodified-Since, then If-None-Match, then If-Modified-Since; returns
// whether the answer is already written, and the Range header still to
// apply.
bool CheckPreconditions(ResponseWriter& w, const Request& r, ModTime modtime, std::string& range) {
  Cond ch = CheckIfMatch(w, r);
  // The date is consulted only when If-Match is absent; an If-Match that passes makes
  // If-Unmodified-Since irrelevant.
  if (ch == Cond::kNone) ch = CheckIfUnmodifiedSince(r, modtime);
  if (ch == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (CheckIfNoneMatch(w, r)) {
    case Cond::kFalse:
      if (r.Method == "GET" || r.Method == "HEAD") {
        WriteNotModified(w);
      } else {
        // For methods other than GET and HEAD a hit means the condition for acting failed, so the
        // answer is 412 rather than 304.
        w.WriteHeader(412);
      }
      return true;
    case Cond::kNone:
      if (CheckIfModifiedSince(r, modtime) == Cond::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    // If-None-Match was present without a hit, so If-Modified-Since is skipped even if its date
    // alone would have given 304.
    case Cond::kTrue:
      break;
  }
  range = r.Header.Get("Range");
  // Clearing the header makes ParseRange return no ranges, and ServeContent then sends the whole
  // content with 200.
  if (!range.empty() && CheckIfRange(w, r, modtime) == Cond::kFalse) range.clear();
  return false;
}

// ---- ranges ----

struct ByteRange {
  // Zero-based offset of the first byte; ParseRange keeps start + length within the content size.
  int64_t start;
  int64_t length;
  // The last position is inclusive, hence the minus one: start 17 and length 3 of 20 bytes give
  // "bytes 17-19/20".
  std::string ContentRange(int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

// More parts than this after merging, or more ranges than this that
// overlap another, get the whole content instead: a list of thousands of
// small or repeated ranges costs the server a part header and a read each,
// for bytes a client can as well take in one piece.
constexpr size_t kMaxRangeParts = 16;

// Sorted by start, with overlapping and adjacent ranges joined into one;
// overlaps counts the ranges that overlapped one before them.
std::vector<ByteRange> MergeRanges(std::vector<ByteRange> ranges, size_t& overlaps) {
  // With starts in order, each range needs comparing only with the last one in out.
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::vector<ByteRange> out;
  overlaps = 0;
  for (const auto& r : ranges) {
    // The sum is one past the last byte, so <= also joins neighbours: 4-7 after 0-3 compares 4
    // with 4 and becomes 0-7.
    if (!out.empty() && r.start <= out.back().start + out.back().length) {
      int64_t end = out.back().start + out.back().length;
      // Strictly less, so ranges that merely touch are not counted as overlaps.
      if (r.start < end) ++overlaps;
      // The maximum keeps the longer end when a range lies inside the previous one: 4-5 within 2-9
      // leaves the length at 8.
      out.back().length = std::max(end, r.start + r.length) - out.back().start;
      continue;
    }
    out.push_back(r);
  }
  return out;
}

// ServeContent tells the two failures apart by this text and also sends it as the body of the 416.
const char* const kInvalidRange = "invalid range";
const char* const kNoOverlap = "invalid range: failed to overlap";

// Parses a Range header; error is set to one of the two texts above.
std::vector<ByteRange> ParseRange(std::string_view s, int64_t size, std::string& error) {
  std::vector<ByteRange> out;
  // No header yields no ranges and no error, which the caller reads as the whole content.
  if (s.empty()) return out;
  constexpr std::string_view prefix = "bytes=";
  if (!s.starts_with(prefix)) {
    error = kInvalidRange;
    return {};
  }
  s.remove_prefix(prefix.size());
  bool no_overlap = false;
  while (true) {
    // On the last element comma is npos, so substr takes the remainder and the loop ends below.
    size_t comma = s.find(',');
    std::string_view ra = TrimOWS(s.substr(0, comma));
    // Empty elements, as in "0-1,,3-4", are skipped rather than refused.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) {
        error = kInvalidRange;
        return {};
      }
      std::string_view start = TrimOWS(ra.substr(0, dash));
      std::string_view end = TrimOWS(ra.substr(dash + 1));
      ByteRange r{};
      if (start.empty()) {
        // "-N": the last N bytes.
        auto n = ParseDecimal(end);
        if (!n) {
          error = kInvalidRange;
          return {};
        }
        if (*n == 0) {
          // The last zero bytes are no bytes: unsatisfiable, rather than a
          // 206 with an empty body and a Content-Range that ends before it
          // starts.
          no_overlap = true;
        } else {
          // A suffix longer than the content is cut to it: -50 of 20 bytes starts at 0 with length
          // 20.
          int64_t i = std::min(*n, size);
          r.start = size - i;
          r.length = size - r.start;
          out.push_back(r);
        }
      } else {
        auto i = ParseDecimal(start);
        if (!i) {
          error = kInvalidRange;
          return {};
        }
        if (*i >= size) {
          // Begins after the end: does not overlap the content.
          no_overlap = true;
        } else {
          r.start = *i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto e = ParseDecimal(end);
            // A reversed range such as 5-2 fails the whole header, unlike one that merely starts
            // past the end, which is dropped.
            if (!e || r.start > *e) {
              error = kInvalidRange;
              return {};
            }
            // The given end is inclusive and may lie past the content: 18-100 of 20 bytes gives 19
            // - 18 + 1 = 2.
            r.length = std::min(*e, size - 1) - r.start + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // One satisfiable range is enough: for 20 bytes, "0-1,50-60" serves 0-1 and drops the other
  // without an error.
  if (no_overlap && out.empty()) {
    error = kNoOverlap;
    return {};
  }
  return out;
}

void ServeError(ResponseWriter& w, std::string_view text, int status) {
  // An error answer must not be cached or validated like the content.
  for (const char* k : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"}) w.Header().Del(k);
  Error(w, text, status);
}

// Thirty random bytes become sixty hex digits. The boundary must not turn up inside the parts, and
// its length and randomness make that very unlikely.
std::string RandomBoundary() {
  static const char* hex = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 30; ++i) {
    unsigned v = rd() & 0xff;
    b += hex[v >> 4];
    b += hex[v & 15];
  }
  return b;
}

// Reads length bytes from start, passing them to the writer, or only
// reading past them when w is null; false when the content ends early or
// the client has gone.
bool CopyRange(ResponseWriter* w, Content& content, int64_t start, int64_t length) {
  // Memory use stays bounded by the chunk size however long the range is; the loop below goes
  // round as often as needed.
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(length, 64 * 1024)) + 1);
  int64_t off = start;
  int64_t left = length;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    // ReadAt may return less than asked, so progress follows got, not want.
    size_t got = content.ReadAt(buf.data(), want, off);
    if (got == 0) return false;
    // A true result from Write means it failed, and reading further would be pointless.
    if (w && w->Write(std::string_view(buf.data(), got))) return false;
    off += static_cast<int64_t>(got);
    left -= static_cast<int64_t>(got);
  }
  return true;
}

void SetLastModified(ResponseWriter& w, ModTime modtime) {
  if (!IsZeroTime(modtime)) w.Header().Set("Last-Modified", FormatHTTPTime(modtime));
}

}  // namespace

size_t BytesContent::ReadAt(char* p, size_t n, int64_t offset) {
  // The sign is tested first, because the cast would turn a negative offset into a huge one. An
  // offset equal to the size returns 0, which callers take as the end.
  if (offset < 0 || static_cast<size_t>(offset) >= data_.size()) return 0;
  size_t k = std::min(n, data_.size() - static_cast<size_t>(offset));
  std::memcpy(p, data_.data() + offset, k);
  return k;
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, ModTime modtime, Content& content) {
  // Set before the conditions are checked, so that a 304 without an Etag still carries the date.
  SetLastModified(w, modtime);
  std::string range_header;
  if (CheckPreconditions(w, r, modtime, range_header)) return;

  int code = 200;
  std::string ctype;
  if (!w.Header().Has("Content-Type")) {
    ctype = TypeByExtension(Ext(name));
    if (ctype.empty()) {
      char buf[512];
      size_t n = 0;
      try {
        // Reads may be short, so it keeps filling up to 512 bytes, the most DetectContentType
        // looks at.
        while (n < sizeof buf) {
          size_t k = content.ReadAt(buf + n, sizeof buf - n, static_cast<int64_t>(n));
          if (k == 0) break;
          n += k;
        }
      } catch (const errors::Error& e) {
        // No status has been sent yet, so a failing read can still become a 500.
        ServeError(w, e.Text(), 500);
        return;
      }
      ctype = DetectContentType(std::string_view(buf, n));
    }
    w.Header().Set("Content-Type", ctype);
  } else {
    ctype = w.Header().Get("Content-Type");
  }

  int64_t size = 0;
  try {
    size = content.Size();
  } catch (const errors::Error& e) {
    ServeError(w, e.Text(), 500);
    return;
  }
  if (size < 0) {
    ServeError(w, "negative content size computed", 500);
    return;
  }

  std::string error;
  auto ranges = ParseRange(range_header, size, error);
  if (!error.empty()) {
    if (error == kNoOverlap && size == 0) {
      // Some clients send a range with every request; an empty content is
      // simply served whole.
      ranges.clear();
    } else {
      if (error == kNoOverlap) w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      ServeError(w, error, 416);
      return;
    }
  }
  int64_t total = 0;
  for (const auto& ra : ranges) total += ra.length;
  // Ranges adding up to more than the content itself are ignored: likely an
  // attempt to make the server do needless work.
  if (total > size) ranges.clear();
  size_t overlaps = 0;
  // What is left decides the form of the answer: 0-5,3-8 becomes the single range 0-8 and needs no
  // multipart body.
  ranges = MergeRanges(std::move(ranges), overlaps);
  if (ranges.size() > kMaxRangeParts || overlaps > kMaxRangeParts) ranges.clear();

  int64_t send_size = size;
  std::string boundary;
  std::vector<std::string> part_headers;
  if (ranges.size() == 1) {
    send_size = ranges[0].length;
    code = 206;
    w.Header().Set("Content-Range", ranges[0].ContentRange(size));
  } else if (ranges.size() > 1) {
    boundary = RandomBoundary();
    code = 206;
    send_size = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      // The line break before a later boundary closes the previous part's bytes, so the first
      // boundary goes without it.
      std::string ph = (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
      ph += "Content-Range: " + ranges[i].ContentRange(size) + "\r\n";
      // Each part names the content's own type, because the response's Content-Type is replaced by
      // the multipart one below.
      if (!ctype.empty()) ph += "Content-Type: " + ctype + "\r\n";
      ph += "\r\n";
      // Part headers are built in full here so that Content-Length equals exactly what is written
      // later; changing one means changing both.
      send_size += static_cast<int64_t>(ph.size()) + ranges[i].length;
      part_headers.push_back(std::move(ph));
    }
    std::string closing = "\r\n--" + boundary + "--\r\n";
    send_size += static_cast<int64_t>(closing.size());
    // The closing boundary is stored last, so part_headers has one entry more than ranges.
    part_headers.push_back(std::move(closing));
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.Header().Set("Accept-Ranges", "bytes");
  if (w.Header().Get("Content-Encoding").empty()) w.Header().Set("Content-Length", std::to_string(send_size));
  w.WriteHeader(code);
  // HEAD gets the same status and headers as GET, including 206 and the length, but no body.
  if (r.Method == "HEAD") return;
  try {
    if (ranges.empty()) {
      CopyRange(&w, content, 0, size);
    } else if (ranges.size() == 1) {
      CopyRange(&w, content, ranges[0].start, ranges[0].length);
    } else {
      // One pass from the start, reading through the gaps, so a content
      // that reads forward (an object store's answer) is fetched once.
      int64_t at = 0;
      for (size_t i = 0; i < ranges.size(); ++i) {
        // Reads and discards the gap before the part: for 0-1 and 10-12 the second pass skips
        // bytes 2 to 9. Merged ranges are sorted and apart, so the gap is never negative.
        if (!CopyRange(nullptr, content, at, ranges[i].start - at)) return;
        if (w.Write(part_headers[i])) return;
        if (!CopyRange(&w, content, ranges[i].start, ranges[i].length)) return;
        at = ranges[i].start + ranges[i].length;
      }
      (void)w.Write(part_headers.back());
    }
  } catch (const errors::Error&) {
    // The status is out; a failing read can only cut the body short.
  }
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, ModTime modtime, std::string_view data) {
  BytesContent c(data);
  ServeContent(w, r, name, modtime, c);
}

namespace {

// The target is relative, so the redirect also works when the tree is served below some other
// path. The query is carried over.
void LocalRedirect(ResponseWriter& w, const Request& r, std::string target) {
  if (!r.RawQuery.empty()) target += "?" + r.RawQuery;
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

// "/docs/a.txt/" gives "a.txt"; a path of slashes alone gives "/" and an empty one ".".
std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

void DirList(ResponseWriter& w, const embedfs::FS& files, const std::string& dir) {
  // The root has an empty prefix, which every path starts with.
  std::string prefix = dir.empty() ? std::string() : dir + "/";
  std::vector<std::string> names;
  for (auto p : files.Paths()) {
    if (!p.starts_with(prefix)) continue;
    auto rest = p.substr(prefix.size());
    auto slash = rest.find('/');
    // A deeper path is cut after its first slash: from the root, docs/a.txt is listed as "docs/",
    // and the kept slash makes the link lead straight to the directory.
    std::string name(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1));
    // Only the previous name is compared, so a subdirectory appears once provided Paths() yields
    // its files next to each other.
    if (names.empty() || names.back() != name) names.push_back(std::move(name));
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& n : names) {
    // The link is escaped twice, first as a URL path and then as an HTML attribute; the visible
    // text needs the HTML escape alone.
    body += "<a href=\"" + html::Escape(EscapePath(n)) + "\">" + html::Escape(n) + "</a>\n";
  }
  body += "</pre>\n";
  (void)w.Write(body);
}

}  // namespace

Handler FileServer(const embedfs::FS& files) {
  // The handler keeps a pointer, not a copy, so the tree must outlive it.
  const embedfs::FS* fs = &files;
  return [fs](ResponseWriter& w, Request& r) {
    std::string upath = r.Path;
    if (upath.empty() || upath[0] != '/') upath = "/" + upath;
    if (upath.ends_with("/index.html")) {
      LocalRedirect(w, r, "./");
      return;
    }
    std::string name = CleanPath(upath).substr(1);  // relative to the tree
    bool is_dir = name.empty() || fs->IsDir(name);
    auto data = is_dir ? std::nullopt : fs->Read(name);
    if (!is_dir && !data) {
      ServeError(w, "404 page not found", 404);
      return;
    }
    if (is_dir) {
      // Without the final slash a browser would resolve the page's relative links against the
      // parent directory.
      if (upath.back() != '/') {
        LocalRedirect(w, r, BaseName(upath) + "/");
        return;
      }
      std::string index = name.empty() ? "index.html" : name + "/index.html";
      if (auto idx = fs->Read(index)) {
        // Embedded files are served without a modification time, so no Last-Modified is sent and
        // date conditions are ignored.
        ServeContent(w, r, "index.html", ModTime{}, *idx);
        return;
      }
      DirList(w, *fs, name);
      return;
    }
    if (upath.back() == '/') {
      std::string base = BaseName(upath);
      if (base == "/" || base == ".") base.clear();
      // A file asked for with a trailing slash: "/docs/a.txt/" redirects to "../a.txt", which
      // resolves to "/docs/a.txt".
      LocalRedirect(w, r, "../" + base);
      return;
    }
    ServeContent(w, r, name, ModTime{}, *data);
  };
}

// Searches backwards and stops at a slash, so "a.tar.gz" gives ".gz" and "a.d/file" gives nothing.
// The result is a view into path.
std::string_view Ext(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') break;
    if (path[i] == '.') return path.substr(i);
  }
  return {};
}

std::string TypeByExtension(std::string_view ext) {
  struct Entry {
    const char* ext;
    const char* type;
  };
  static const Entry table[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& e : table) {
    if (EqualFoldASCII(ext, e.ext)) return e.type;
  }
  // The empty result is what makes ServeContent look at the bytes instead.
  return std::string();
}

// The checks run in order and the first match wins; data that matches no signature is text unless
// it holds a binary control byte. Empty data is therefore plain text.
std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  auto starts = [&](std::string_view sig) { return data.starts_with(sig); };
  // Signatures that may follow white space.
  size_t ws = 0;
  while (ws < data.size() &&
         (data[ws] == '\t' || data[ws] == '\n' || data[ws] == '\f' || data[ws] == '\r' || data[ws] == ' ')) {
    ++ws;
  }
  std::string_view trimmed = data.substr(ws);
  static const char* html_tags[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (const char* tag : html_tags) {
    size_t n = std::strlen(tag);
    // A tag counts only with a character after it, which must be a space or '>'. "<BODY>" thus
    // fails on "<B", whose next character is 'O', and matches later on "<BODY".
    if (trimmed.size() <= n) continue;
    if (!EqualFoldASCII(trimmed.substr(0, n), tag)) continue;
    char next = trimmed[n];
    if (next == ' ' || next == '>') return "text/html; charset=utf-8";
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  // From here on signatures must sit at the very first byte, with no white space skipped.
  if (starts("%PDF-")) return "application/pdf";
  if (starts("%!PS-Adobe-")) return "application/postscript";
  if (starts("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (starts("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (data.size() >= 14 && starts("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (starts("BM")) return "image/bmp";
  // The length is given explicitly because the signature starts with a zero byte, which would end
  // a plain C string at once.
  if (data.size() >= 4 && data.substr(0, 4) == std::string_view("\x00\x00\x01\x00", 4)) return "image/x-icon";
  if (data.size() >= 4 && data.substr(0, 4) == std::string_view("\x00\x61\x73\x6D", 4)) return "application/wasm";
  if (starts("PK\x03\x04")) return "application/zip";
  if (starts("\x1F\x8B\x08")) return "application/x-gzip";
  for (unsigned char c : data) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) are allowed in text; other
    // control bytes below 0x20 mark the data as binary.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string FormatHTTPTime(ModTime t) {
  std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Own name tables instead of strftime keep the English names whatever the locale.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<ModTime> ParseHTTPTime(std::string_view s) {
  // strptime needs a terminated string, which a string_view does not promise.
  std::string text(s);
  static const char* formats[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // the preferred form
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  for (const char* f : formats) {
    // Cleared for each format, so fields filled in by a failed attempt do not leak into the next
    // one.
    std::tm tm{};
    const char* end = strptime(text.c_str(), f, &tm);
    // The whole text must be consumed; a valid date followed by anything else is refused.
    if (!end || *end != '\0') continue;
    // timegm reads the fields as UTC, where mktime would apply the server's local zone.
    std::time_t secs = timegm(&tm);
    return ModTime(std::chrono::seconds(secs));
  }
  return std::nullopt;
}

}  // namespace kestrune::platform::http
