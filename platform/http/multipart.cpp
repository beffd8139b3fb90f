/*
 * Splits the form body of a Request into parts as it arrives, at the boundary its Content-Type
 * names. NextPart and Read work on one buffer, buf_, whose unread bytes start at pos_; fill
 * appends to it and may shift its contents, so a found offset is used before the next fill or
 * searched for again. NextPart comes first: it moves past a delimiter, parses the header block and
 * sets inPart_, after which Read hands out content until pos_ stands on the next delimiter.
 * ReadFormFile drives that loop through the closing delimiter and keeps one part.
 */
#include "platform/http/multipart.h"

#include <algorithm>

#include "platform/text/text.h"
#include "platform/url/url.h"

namespace kestrune::platform::http {

const errors::Error ErrNotMultipart = errors::New("request Content-Type isn't multipart/form-data");
const errors::Error ErrMissingFile = errors::New("http: no such file");
const errors::Error ErrMalformedMultipart = errors::New("multipart: malformed body");

namespace {

constexpr size_t kChunk = 64 << 10;

// The reason goes into the text while ErrMalformedMultipart stays underneath, so callers test with
// errors::Is and not by comparing errors.
[[noreturn]] void malformed(std::string_view why) {
  throw errors::WithText("multipart: " + std::string(why), ErrMalformedMultipart);
}

bool isTokenChar(char c) {
  return static_cast<unsigned char>(c) > 32 && static_cast<unsigned char>(c) < 127 &&
         std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// A media type's parameters, names lower-cased; nullopt when they do not
// parse. RFC 2231 extended values (name*=UTF-8''...) are decoded.
std::optional<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> parseMediaType(
    std::string_view v) {
  size_t semi = v.find(';');
  std::string type = text::ToLower(text::TrimSpace(v.substr(0, semi)));
  std::vector<std::pair<std::string, std::string>> params;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
  while (!(rest = text::TrimSpace(rest)).empty()) {
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = text::ToLower(text::TrimSpace(rest.substr(0, eq)));
    // The token check also refuses a name with a stray ";" in it, as in "a; b=c" after the type.
    // "*" counts as a token character, which lets "filename*" through to the extended form below.
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) return std::nullopt;
    rest = text::TrimLeft(rest.substr(eq + 1), " \t");
    std::string value;
    if (rest.starts_with('"')) {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        // A backslash makes the next character literal, so \" does not end the value. A backslash
        // as the very last character is kept, but the value is then unclosed and refused.
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          value.push_back(rest[++i]);
        } else if (rest[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value.push_back(rest[i]);
        }
      }
      if (!closed) return std::nullopt;
      rest = rest.substr(i);
    } else {
      size_t i = 0;
      while (i < rest.size() && rest[i] != ';' && rest[i] != ' ' && rest[i] != '\t') ++i;
      value = std::string(rest.substr(0, i));
      rest = rest.substr(i);
    }
    rest = text::TrimLeft(rest, " \t");
    if (!rest.empty()) {
      if (rest[0] != ';') return std::nullopt;
      rest.remove_prefix(1);
    }
    if (name.ends_with('*')) {
      // The three pieces are charset, language and text: UTF-8''%C3%A9.png gives "UTF-8", "" and
      // "%C3%A9.png". With the limit of 3, further quotes stay in the text.
      auto parts = text::SplitN(value, "'", 3);
      if (parts.size() != 3 || !text::EqualFold(parts[0], "utf-8")) continue;
      try {
        value = url::PathUnescape(parts[2]);
      } catch (const errors::Error&) {
        // A parameter that does not decode is passed over.
        continue;
      }
      name.pop_back();
      // The extended form wins over the plain one.
      std::erase_if(params, [&](const auto& p) { return p.first == name; });
    } else if (std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; })) {
      // The name is already taken, by an earlier plain value or by an extended one, so this plain
      // value is dropped. With the erase above, filename* wins whether it comes before or after
      // filename.
      continue;
    }
    params.emplace_back(std::move(name), std::move(value));
  }
  return std::make_pair(std::move(type), std::move(params));
}

std::string param(const std::vector<std::pair<std::string, std::string>>& params, std::string_view name) {
  for (const auto& [n, v] : params) {
    if (n == name) return v;
  }
  return "";
}

// The last element of a slash-separated name, as file systems name it.
std::string baseName(std::string_view name) {
  // An empty name must stay empty, since ReadFormFile takes that to mean the part is not a file.
  // Only "/" separates: "a/b/" gives "b", and backslashes remain in the name.
  if (name.empty()) return "";
  std::string_view t = text::TrimRight(name, "/");
  if (t.empty()) return "/";
  size_t slash = t.rfind('/');
  return std::string(slash == std::string_view::npos ? t : t.substr(slash + 1));
}

}  // namespace

std::optional<std::string> multipartBoundary(std::string_view contentType) {
  auto mt = parseMediaType(contentType);
  if (!mt || mt->first != "multipart/form-data") return std::nullopt;
  std::string b = param(mt->second, "boundary");
  // 70 characters is the longest boundary MIME allows; an empty one would make every line starting
  // with "--" a delimiter.
  if (b.empty() || b.size() > 70) return std::nullopt;
  return b;
}

MultipartReader::MultipartReader(Request& r, MultipartLimits limits) : r_(r), limits_(limits) {
  auto boundary = multipartBoundary(r.Header.Get("Content-Type"));
  if (!boundary) throw ErrNotMultipart;
  delimiter_ = "\r\n--" + *boundary;
  // The first delimiter may open the body without a line break before it.
  buf_ = "\r\n";
}

bool MultipartReader::fill() {
  if (eof_) return false;
  // The consumed front is dropped only once it is about half the buffer, so the bytes moved stay
  // in proportion to the bytes read.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kChunk);
  size_t n = r_.Read(buf_.data() + old, kChunk);
  buf_.resize(old + n);
  if (n == 0) eof_ = true;
  return n > 0;
}

size_t MultipartReader::findDelimiter() const { return buf_.find(delimiter_, pos_); }

// After a delimiter: "--" closes the body; otherwise optional white space
// and a line break open the next part.
void MultipartReader::readDelimiterLine() {
  // Two bytes are needed to recognise "--". If the body ends sooner, the comparison fails and the
  // loop below reports the short body.
  while (buf_.size() - pos_ < 2 && fill()) {
  }
  if (buf_.compare(pos_, 2, "--") == 0) {
    done_ = true;
    // Whatever follows the close (an epilogue) is read and dropped so the
    // whole body passes the cap.
    pos_ = buf_.size();
    while (fill()) pos_ = buf_.size();
    return;
  }
  for (;;) {
    size_t eol = buf_.find("\r\n", pos_);
    if (eol != std::string::npos) {
      if (!text::TrimRight(std::string_view(buf_).substr(pos_, eol - pos_), " \t").empty()) {
        malformed("unexpected text after a boundary");
      }
      pos_ = eol + 2;
      return;
    }
    // Bounds the buffer when no line break ever comes.
    if (buf_.size() - pos_ > 1024) malformed("unexpected text after a boundary");
    if (!fill()) malformed("the body ends after a boundary");
  }
}

std::optional<PartHeader> MultipartReader::NextPart() {
  if (done_) return std::nullopt;
  if (!started_) {
    // Skip the preamble up to the first delimiter.
    for (;;) {
      size_t at = findDelimiter();
      if (at != std::string::npos) {
        pos_ = at + delimiter_.size();
        break;
      }
      // The tail is kept because a delimiter may be cut by the end of a read. With boundary XyZ
      // the delimiter has 7 bytes, so the last 7 unread bytes stay and the rest of the preamble is
      // given up.
      if (buf_.size() - pos_ > delimiter_.size()) pos_ = buf_.size() - delimiter_.size();
      if (!fill()) malformed("no boundary in the body");
    }
    started_ = true;
    readDelimiterLine();
  } else {
    char sink[kChunk];
    while (Read(sink, sizeof sink) > 0) {
    }
    inPart_ = false;
    // Read returned 0 with pos_ on the first byte of the delimiter, so this steps exactly over it.
    pos_ += delimiter_.size();
    readDelimiterLine();
  }
  if (done_) return std::nullopt;
  if (++parts_ > limits_.MaxParts) malformed("too many parts");

  PartHeader h;
  for (;;) {
    while (buf_.size() - pos_ < 2) {
      if (!fill()) malformed("the body ends inside a part header");
    }
    // Tested before the search for a blank line, which would otherwise run on into the content of
    // a part that has no headers.
    if (buf_.compare(pos_, 2, "\r\n") == 0) {
      pos_ += 2;  // a part without header lines
      break;
    }
    size_t end = buf_.find("\r\n\r\n", pos_);
    if (end != std::string::npos) {
      // Checked here as well as below, because one fill can bring in a whole oversized block with
      // its end.
      if (end - pos_ > limits_.MaxHeaderBytes) malformed("part header too large");
      for (const std::string& line : text::Split(std::string_view(buf_).substr(pos_, end - pos_), "\r\n")) {
        auto kv = text::Cut(line, ":");
        // White space before the colon is refused, and with it folded lines, which begin with a
        // space or tab.
        if (!kv.found || kv.before.empty() || kv.before.find_first_of(" \t") != std::string_view::npos) {
          malformed("malformed part header line");
        }
        h.Header.Add(kv.before, std::string(text::TrimSpace(kv.after)));
      }
      pos_ = end + 4;
      break;
    }
    if (buf_.size() - pos_ > limits_.MaxHeaderBytes) malformed("part header too large");
    if (!fill()) malformed("the body ends inside a part header");
  }
  if (auto cd = parseMediaType(h.Header.Get("Content-Disposition")); cd && cd->first == "form-data") {
    h.FormName = param(cd->second, "name");
    h.FileName = baseName(param(cd->second, "filename"));
  }
  inPart_ = true;
  return h;
}

size_t MultipartReader::Read(char* p, size_t n) {
  if (!inPart_ || n == 0) return 0;
  for (;;) {
    size_t at = findDelimiter();
    size_t available;
    if (at != std::string::npos) {
      available = at - pos_;
      if (available == 0) return 0;
    } else {
      // Bytes that could start a delimiter stay until more arrive.
      size_t keep = delimiter_.size() - 1;
      // With a 7-byte delimiter and 10 unread bytes holding no match, 4 are handed out and 6 wait,
      // since those 6 could be its beginning.
      available = buf_.size() - pos_ > keep ? buf_.size() - pos_ - keep : 0;
      if (available == 0) {
        if (!fill()) malformed("the body ends inside a part");
        continue;
      }
    }
    size_t k = std::min(n, available);
    std::copy_n(buf_.data() + pos_, k, p);
    pos_ += k;
    return k;
  }
}

FormFile ReadFormFile(Request& r, std::string_view field, MultipartLimits limits) {
  MultipartReader reader(r, limits);
  std::optional<FormFile> found;
  char chunk[kChunk];
  while (auto part = reader.NextPart()) {
    // An unwanted part needs no reading here, as the next NextPart skips its content. The loop
    // goes on after a match, so a malformed remainder still fails the call.
    if (found || part->FormName != field || part->FileName.empty()) continue;
    FormFile f;
    f.Part = std::move(*part);
    while (size_t k = reader.Read(chunk, sizeof chunk)) f.Content.append(chunk, k);
    found = std::move(f);
  }
  if (!found) throw ErrMissingFile;
  return std::move(*found);
}

}  // namespace kestrune::platform::http
