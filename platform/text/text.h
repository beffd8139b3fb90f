#pragma once
// UTF-8 helpers with Go's semantics: lengths in code points where rules speak
// of characters, invalid bytes counted one each, simple (one-to-one) case
// mapping, Go's white space, and the %q quoter used in messages.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace kestrune::platform::text {

constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at s[pos]; returns its byte length (1 for an invalid byte,
// with r = kRuneError). pos must be < s.size().
size_t DecodeRune(std::string_view s, size_t pos, char32_t& r);
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);
// Each run of invalid bytes replaced by replacement (Go strings.ToValidUTF8).
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD");
// Number of code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);
// The first n code points of s (s itself when shorter).
std::string TruncateRunes(std::string_view s, size_t n);

// Simple case mapping of every rune (Go strings.ToLower / ToUpper).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
bool EqualFold(std::string_view a, std::string_view b);
// s with every rune replaced by one representative of its folding class
// (invalid bytes by U+FFFD): EqualFold(a, b) exactly when FoldCase(a) ==
// FoldCase(b), so texts can be looked up by it.
std::string FoldCase(std::string_view s);

// Go's unicode.IsSpace.
bool IsSpace(char32_t r);
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view Trim(std::string_view s, std::string_view cutset);

// Go strings.Split: sep non-empty; "" gives one empty part.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
bool ContainsAny(std::string_view s, std::string_view chars);
// Go strings.SplitN: at most n parts (n < 0: all; n == 0: none), the last
// holding the rest.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
// Go strings.Fields: the runs of text between white space (IsSpace).
std::vector<std::string> Fields(std::string_view s);
// Go strings.Cut: the text before and after the first sep, and whether it was found.
struct CutResult {
  std::string_view before;
  std::string_view after;
  bool found;
};
CutResult Cut(std::string_view s, std::string_view sep);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool IsPrint(char32_t r);

// Go strconv.Quote, the %q verb: double quotes, \" \\ \a \b \f \n \r \t \v,
// other control and non-printable runes as \x.., \u.... or \U........,
// invalid bytes as \x...
std::string Quote(std::string_view s);

// The causes of a number error (Go strconv.ErrSyntax / ErrRange).
extern const errors::Error ErrSyntax;  // "invalid syntax"
extern const errors::Error ErrRange;   // "value out of range"

// Go's *strconv.NumError: "strconv." + func + ": parsing " + Quote(num) + ": " + cause.
// Matches (and unwraps to) its cause, ErrSyntax or ErrRange.
class NumError : public errors::Node {
 public:
  NumError(std::string func, std::string num, errors::Error err)
      : func(std::move(func)), num(std::move(num)), err(std::move(err)) {}
  std::string Message() const override;
  std::vector<errors::Error> Unwrap() const override { return {err}; }
  bool Matches(const errors::Error& target) const override { return target == err; }

  std::string func;  // "ParseInt", "ParseUint", "ParseBool"
  std::string num;   // the text that failed
  errors::Error err;
};

// Go strconv.ParseInt(s, 10, 64): optional sign then digits, nothing else.
// Throws errors::Error with Go's text: strconv.ParseInt: parsing "x": invalid syntax
// (or value out of range).
int64_t ParseInt(std::string_view s);
uint64_t ParseUint(std::string_view s);
// The same for another base (2 to 36) and bit size (1 to 64; 0 means 64).
// An out-of-range value throws the range error (callers that want Go's
// clamped value can catch it).
int64_t ParseInt(std::string_view s, int base, int bit_size);
uint64_t ParseUint(std::string_view s, int base, int bit_size);
// Go strconv.ParseBool: 1 t T TRUE true True / 0 f F FALSE false False.
// Throws errors::Error: strconv.ParseBool: parsing "x": invalid syntax
bool ParseBool(std::string_view s);

}  // namespace kestrune::platform::text
