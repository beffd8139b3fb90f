/*
 * Handles UTF-8 text with the results of Go's strings, unicode and strconv functions. DecodeRune
 * is the base: it reads one code point and reports a bad byte as kRuneError with length 1, so a
 * walk over broken text still moves on. ForEachRune builds on it to drive the mapping, trimming,
 * splitting and quoting, and AppendRune turns code points back into bytes. The number parsers work
 * on ASCII bytes and throw errors that quote the input through Quote. Functions that return a
 * string_view return a part of their argument, so the argument's storage must outlive the result.
 */
#include "platform/text/text.h"

#include <utf8proc.h>

#include <limits>

namespace kestrune::platform::text {

// The two causes are shared objects so that callers can tell them apart with errors::Is, as
// ParseInt does with ErrRange.
const errors::Error ErrSyntax = errors::New("invalid syntax");
const errors::Error ErrRange = errors::New("value out of range");

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// The defaults are the full range of a continuation byte; DecodeRune narrows them for the second
// byte after certain lead bytes.
bool Cont(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return b >= lo && b <= hi; }

// Decodes s with invalid bytes as kRuneError, calling f(rune, pos, len).
template <typename F>
void ForEachRune(std::string_view s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    // The length is at least 1 even for a bad byte, which is what makes this loop end.
    size_t n = DecodeRune(s, i, r);
    f(r, i, n);
    i += n;
  }
}

// A real U+FFFD in the text takes three bytes, so the length of 1 is what separates a bad byte
// from a properly encoded replacement character.
bool InvalidAt(std::string_view s, size_t pos, size_t n, char32_t r) {
  return n == 1 && r == kRuneError && static_cast<unsigned char>(s[pos]) >= 0x80;
}

// The set is decoded too, so a bad byte in it stands for kRuneError and matches each bad byte and
// each U+FFFD of the text.
bool RuneSetContains(std::string_view set, char32_t r) {
  bool found = false;
  ForEachRune(set, [&](char32_t c, size_t, size_t) {
    if (c == r) found = true;
  });
  return found;
}

// Go strings.Map with a rune mapping: invalid bytes come out as U+FFFD.
template <typename F>
std::string MapRunes(std::string_view s, F&& map) {
  std::string out;
  out.reserve(s.size());
  ForEachRune(s, [&](char32_t r, size_t, size_t) { AppendRune(out, map(r)); });
  return out;
}

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The representative of r's case-folding orbit. Go's orbits are the classes
// of simple case folding; lowering the upper case joins the same classes,
// except for the Turkish dotted and dotless i, which Go keeps apart from i.
char32_t FoldKey(char32_t r) {
  if (r == 0x130 || r == 0x131) return r;
  // Going up first joins letters that share a capital: final sigma U+03C2 and sigma U+03C3 both
  // rise to U+03A3 and come down as U+03C3.
  return ToLowerRune(ToUpperRune(r));
}

errors::Error NumErr(const char* func, std::string_view num, const errors::Error& cause) {
  return errors::Make<NumError>(func, std::string(num), cause);
}

// Go's ParseUint core; func names the caller for the error text.
uint64_t ParseUintImpl(std::string_view s, int base, int bit_size, const char* func, std::string_view whole) {
  // s holds the digits alone, while whole is the caller's full text for the message; for "-x" they
  // are "x" and "-x".
  if (s.empty()) throw NumErr(func, whole, ErrSyntax);
  if (base < 2 || base > 36)
    throw errors::New("strconv." + std::string(func) + ": parsing " + Quote(whole) + ": invalid base " +
                      std::to_string(base));
  if (bit_size == 0) bit_size = 64;
  if (bit_size < 1 || bit_size > 64)
    throw errors::New("strconv." + std::string(func) + ": parsing " + Quote(whole) + ": invalid bit size " +
                      std::to_string(bit_size));
  // Shifting a 64-bit number by 64 is undefined, so the full width needs its own branch. For 8
  // bits the result is 255.
  const uint64_t max_val = bit_size == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bit_size) - 1;
  // The smallest n whose product with base no longer fits. In base 10 it is 1844674407370955162,
  // and ten times that is 18446744073709551620, just above the 64-bit maximum.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  uint64_t n = 0;
  for (unsigned char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      throw NumErr(func, whole, ErrSyntax);
    }
    // Letters were accepted above up to z, so this is where a digit too large for the base is
    // turned away, such as 9 in base 8.
    if (d >= static_cast<unsigned>(base)) throw NumErr(func, whole, ErrSyntax);
    // Go reports the overflow as soon as it happens, before looking further.
    if (n >= cutoff) throw NumErr(func, whole, ErrRange);
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + d;
    // The first test catches a wrap in the addition: for 18446744073709551616, n is ...610 and
    // adding 6 gives 0. The second applies the narrower width, such as 256 for 8 bits.
    if (n1 < n || n1 > max_val) throw NumErr(func, whole, ErrRange);
    n = n1;
  }
  return n;
}

}  // namespace

// Needs pos < s.size(), because the first byte is read before any length check. On a malformed or
// cut-off sequence it leaves kRuneError in r and returns 1, so the bytes after the lead are looked
// at again on their own.
size_t DecodeRune(std::string_view s, size_t pos, char32_t& r) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t left = s.size() - pos;
  unsigned char b0 = p[0];
  r = kRuneError;
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  // C0 and C1 are left out because they could only encode ASCII in two bytes. They, and stray
  // continuation bytes, fall through to the final return.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !Cont(p[1])) return 1;
    r = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0 a second byte below A0 would be a longer form of a smaller code point, and after ED
    // one above 9F would be a surrogate. Both are refused here.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    // The length is tested first, so the later bytes are read only when they exist. E2 82 AC
    // passes and gives 0x2000 | 0x80 | 0x2C = U+20AC.
    if (left < 3 || !Cont(p[1], lo, hi) || !Cont(p[2])) return 1;
    r = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // The same idea for four bytes: F0 needs at least 90 to reach U+10000, and F4 allows at most
    // 8F to stay within U+10FFFF.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (left < 4 || !Cont(p[1], lo, hi) || !Cont(p[2]) || !Cont(p[3])) return 1;
    r = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  return 1;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past the end of Unicode have no UTF-8 form, so they are replaced and the
  // bytes appended are always well formed.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // For U+00E9 the upper bits give C0 | 3 = C3 and the lower six give 80 | 29 = A9, in
    // hexadecimal.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  bool ok = true;
  ForEachRune(s, [&](char32_t r, size_t pos, size_t n) {
    if (InvalidAt(s, pos, n, r)) ok = false;
  });
  return ok;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid = false;
  ForEachRune(s, [&](char32_t r, size_t pos, size_t n) {
    if (InvalidAt(s, pos, n, r)) {
      // Only the first byte of a bad run adds the replacement: "a", FF, FE, "b" with "?" becomes
      // "a?b". An empty replacement simply drops the run.
      if (!in_invalid) out += replacement;
      in_invalid = true;
      return;
    }
    in_invalid = false;
    out.append(s.substr(pos, n));
  });
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  ForEachRune(s, [&](char32_t, size_t, size_t) { ++count; });
  return count;
}

// The cut falls between code points, never inside one. A bad byte counts as one, and a text with
// no more than n runes comes back whole.
std::string TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    char32_t r;
    i += DecodeRune(s, i, r);
  }
  return std::string(s.substr(0, i));
}

char32_t ToLowerRune(char32_t r) {
  // ASCII is answered without utf8proc; values above U+10FFFF are handed back unchanged instead of
  // being passed to the library.
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r > 0x10FFFF) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  // utf8proc maps the sharp s to its capital, which is no simple mapping.
  if (r > 0x10FFFF || r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

std::string ToLower(std::string_view s) {
  // Pure ASCII keeps its length, so it can be changed byte by byte in a copy. Other text goes
  // through MapRunes, where a letter may change its encoded length and bad bytes turn into U+FFFD.
  if (IsASCII(s)) {
    std::string out(s);
    for (auto& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  return MapRunes(s, ToLowerRune);
}

std::string ToUpper(std::string_view s) {
  if (IsASCII(s)) {
    std::string out(s);
    for (auto& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
  }
  return MapRunes(s, ToUpperRune);
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra, rb;
    // Each side advances by its own length, since equal letters can differ in size: the Kelvin
    // sign U+212A takes three bytes and matches the one-byte k. Bad bytes all decode to kRuneError
    // and so equal one another.
    i += DecodeRune(a, i, ra);
    j += DecodeRune(b, j, rb);
    if (ra == rb) continue;
    if (FoldKey(ra) != FoldKey(rb)) return false;
  }
  // Both texts must be used up; otherwise "ab" would equal "abc".
  return i == a.size() && j == b.size();
}

// Uses the same key as EqualFold, so two texts give the same result exactly when EqualFold holds
// for them, which makes the result usable as a lookup key.
std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    i += DecodeRune(s, i, r);
    AppendRune(out, FoldKey(r));
  }
  return out;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    // These are code points, not bytes: a lone byte 85 or A0 in the text decodes to kRuneError and
    // is not white space.
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Covers the run of typographic spaces; the zero-width space U+200B lies just outside it.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t r;
    size_t n = DecodeRune(s, start, r);
    if (!IsSpace(r)) break;
    start += n;
  }
  // Scanning forwards finds the same last rune Go finds backwards: an
  // invalid byte is never white space either way.
  size_t end = start;
  std::string_view rest = s.substr(start);
  ForEachRune(rest, [&](char32_t r, size_t pos, size_t n) {
    // Positions are relative to rest, so start is added back. When the text is all white space
    // this never runs and the result is empty.
    if (!IsSpace(r)) end = start + pos + n;
  });
  return s.substr(start, end - start);
}

// cutset is a set of single runes, not a prefix: trimming "xxyab" with "xy" leaves "ab".
std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t r;
    size_t n = DecodeRune(s, start, r);
    if (!RuneSetContains(cutset, r)) break;
    start += n;
  }
  return s.substr(start);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  // Runes are found front to back so invalid bytes decode as they would
  // forwards; the cut point is after the last rune outside the set.
  size_t keep = 0;
  // keep stays 0 when every rune is in the set, which gives an empty view.
  ForEachRune(s, [&](char32_t r, size_t pos, size_t n) {
    if (!RuneSetContains(cutset, r)) keep = pos + n;
  });
  return s.substr(0, keep);
}

std::string_view Trim(std::string_view s, std::string_view cutset) { return TrimRight(TrimLeft(s, cutset), cutset); }

// A negative n means no limit, 0 gives no parts, and a positive n caps the number of parts:
// "a,b,c" with n = 2 gives "a" and "b,c".
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> parts;
  if (n == 0) return parts;
  if (sep.empty()) {
    // One part per rune, the last holding the rest.
    size_t i = 0;
    while (i < s.size()) {
      if (n > 0 && static_cast<int>(parts.size()) == n - 1) {
        parts.emplace_back(s.substr(i));
        return parts;
      }
      char32_t r;
      size_t len = DecodeRune(s, i, r);
      parts.emplace_back(s.substr(i, len));
      i += len;
    }
    return parts;
  }
  size_t start = 0;
  while (n < 0 || static_cast<int>(parts.size()) < n - 1) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    parts.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  // The rest is added even when it is empty, so "a," gives "a" and "", and an empty text gives one
  // empty part. With an empty separator an empty text gives none.
  parts.emplace_back(s.substr(start));
  return parts;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) { return SplitN(s, sep, -1); }

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // npos means that no field is open; a run of white space therefore produces no empty fields.
  size_t field_start = std::string_view::npos;
  ForEachRune(s, [&](char32_t r, size_t pos, size_t) {
    if (IsSpace(r)) {
      if (field_start != std::string_view::npos) out.emplace_back(s.substr(field_start, pos - field_start));
      field_start = std::string_view::npos;
    } else if (field_start == std::string_view::npos) {
      field_start = pos;
    }
  });
  // A field that reaches the end of the text has no white space to close it, so it is added here.
  if (field_start != std::string_view::npos) out.emplace_back(s.substr(field_start));
  return out;
}

CutResult Cut(std::string_view s, std::string_view sep) {
  size_t at = s.find(sep);
  // Without a match the whole text is the first piece. An empty separator matches at 0, leaving
  // the first piece empty and the second whole.
  if (at == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, at), s.substr(at + sep.size()), true};
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // Go inserts the replacement before every rune and at the end.
    out += to;
    // "ab" with "-" becomes "-a-b-". The original bytes are copied, so bad bytes survive
    // unchanged.
    ForEachRune(s, [&](char32_t, size_t pos, size_t n) {
      out.append(s.substr(pos, n));
      out += to;
    });
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start));
    out += to;
    // The search resumes after the match in the source, so replaced text is never searched again:
    // "aaa" with "aa" to "b" gives "ba".
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

bool ContainsAny(std::string_view s, std::string_view chars) {
  if (chars.empty()) return false;
  bool found = false;
  ForEachRune(s, [&](char32_t r, size_t, size_t) {
    if (!found && RuneSetContains(chars, r)) found = true;
  });
  return found;
}

bool IsPrint(char32_t r) {
  if (r <= 0xFF) {
    if (r >= 0x20 && r <= 0x7E) return true;
    // Leaves out the no-break space A0 by the lower bound and the soft hyphen AD by the test.
    if (r >= 0xA1 && r <= 0xFF) return r != 0xAD;
    return false;
  }
  if (r > 0x10FFFF) return false;
  // Separators, controls, format characters and unassigned code points fall to the default, so the
  // ASCII space is the only space that counts as printable.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  ForEachRune(s, [&](char32_t r, size_t pos, size_t n) {
    // Has to come before IsPrint: kRuneError is itself printable, and the raw bad byte would be
    // copied into the output.
    if (InvalidAt(s, pos, n, r)) {
      auto b = static_cast<unsigned char>(s[pos]);
      out += "\\x";
      out += kLowerHex[b >> 4];
      out += kLowerHex[b & 0xF];
      return;
    }
    // Both characters are printable, so they must be escaped before the branch that copies
    // printable runes as they are.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      return;
    }
    if (IsPrint(r)) {
      out.append(s.substr(pos, n));
      return;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        return;
      case '\b':
        out += "\\b";
        return;
      case '\f':
        out += "\\f";
        return;
      case '\n':
        out += "\\n";
        return;
      case '\r':
        out += "\\r";
        return;
      case '\t':
        out += "\\t";
        return;
      case '\v':
        out += "\\v";
        return;
      default:
        break;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      out += kLowerHex[(r >> 4) & 0xF];
      out += kLowerHex[r & 0xF];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
    }
  });
  out += '"';
  return out;
}

std::string NumError::Message() const { return "strconv." + func + ": parsing " + Quote(num) + ": " + err.Text(); }

uint64_t ParseUint(std::string_view s, int base, int bit_size) {
  return ParseUintImpl(s, base, bit_size, "ParseUint", s);
}

uint64_t ParseUint(std::string_view s) { return ParseUint(s, 10, 64); }

int64_t ParseInt(std::string_view s, int base, int bit_size) {
  if (s.empty()) throw NumErr("ParseInt", s, ErrSyntax);
  if (bit_size == 0) bit_size = 64;
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t un;
  try {
    un = ParseUintImpl(digits, base, bit_size, "ParseInt", s);
  } catch (const errors::Error& e) {
    // An overflow is held back and replaced by the largest number, so the limit tests below report
    // it against the signed range. Bad syntax, bases and sizes go straight to the caller.
    if (!errors::Is(e, ErrRange)) throw;
    un = std::numeric_limits<uint64_t>::max();
  }
  // A bad bit_size has already thrown above, so the shift stays between 0 and 63. For 8 bits the
  // result is 128: 127 is the largest positive value, while -128 is still allowed.
  const uint64_t cutoff = uint64_t{1} << (bit_size - 1);
  if (!neg && un >= cutoff) throw NumErr("ParseInt", s, ErrRange);
  if (neg && un > cutoff) throw NumErr("ParseInt", s, ErrRange);
  // Negating 2^63 directly would not fit in int64. Taking 1 off first gives 9223372036854775807,
  // whose negative less 1 is the smallest int64. Zero is handled apart because un - 1 would wrap.
  if (neg) return un == 0 ? 0 : -static_cast<int64_t>(un - 1) - 1;
  return static_cast<int64_t>(un);
}

int64_t ParseInt(std::string_view s) { return ParseInt(s, 10, 64); }

// Accepts just these spellings; mixed case such as "tRUE", surrounding spaces and the empty text
// are syntax errors.
bool ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  throw NumErr("ParseBool", s, ErrSyntax);
}

}  // namespace kestrune::platform::text
