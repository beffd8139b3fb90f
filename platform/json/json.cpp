/*
 * Turns JSON text into a tree of Value nodes and writes such trees back as text. Reading takes two
 * passes: Scanner, a byte-wise state machine, accepts or refuses the text, then Builder walks the
 * same bytes without checking the grammar again, so it may run only on accepted text. Writing goes
 * through Writer, which tracks commas per open container. Arrays and objects sit behind shared
 * pointers and are cloned when a shared one is about to be changed. Parsing, writing, comparing
 * and destroying use explicit stacks in place of recursion, so deep nesting costs heap, not call
 * stack.
 */
#include "platform/json/json.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <system_error>

#include "platform/json/strict.h"
#include "platform/text/text.h"

namespace kestrune::platform::json {

// EOFError and RangeError below carry more specific texts and answer to this sentinel through
// Matches, so a caller can test for one category whatever the message says.
const errors::Error ErrSyntax = errors::New("json: syntax error");
const errors::Error ErrEOF = errors::New("EOF");

namespace {

constexpr char kHex[] = "0123456789abcdef";

errors::Error TypeError(const char* want, Value::Kind got) {
  // Indexed by the numeric value of Kind, so the names must stay in the order of that enumeration.
  static const char* const kNames[] = {"null", "bool", "number", "string", "array", "object"};
  return errors::New(std::string("json: value is ") + kNames[static_cast<int>(got)] + ", not " + want);
}

// An error that is one of the end-of-input sentinels and still a parse error.
class EOFError : public errors::Node {
 public:
  EOFError(std::string text, errors::Error sentinel) : text_(std::move(text)), sentinel_(std::move(sentinel)) {}
  std::string Message() const override { return text_; }
  // The sentinel may be empty, as it is for input that stops inside a value; such an error matches
  // ErrSyntax alone. The test of sentinel_ keeps an empty one from matching an empty target.
  bool Matches(const errors::Error& target) const override {
    return target == ErrSyntax || (sentinel_ && target == sentinel_);
  }

 private:
  std::string text_;
  errors::Error sentinel_;
};

// A number the float64 cannot hold (Go's *json.UnmarshalTypeError).
class RangeError : public errors::Node {
 public:
  explicit RangeError(std::string number) : number_(std::move(number)) {}
  std::string Message() const override {
    return "json: cannot unmarshal number " + number_ + " into Go value of type float64";
  }
  // An overflowing number counts as a parse error, although the scanner has accepted its spelling
  // by the time this is thrown.
  bool Matches(const errors::Error& target) const override { return target == ErrSyntax; }

 private:
  std::string number_;
};

// ---------------------------------------------------------------------------
// The validating scanner: a byte-at-a-time state machine with the same states
// and messages as Go's encoding/json scanner, so malformed input fails with
// the texts Go gives.

bool IsJSONSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Go's quoteChar: the byte as a rune, in single quotes.
std::string QuoteChar(unsigned char c) {
  // Both quote characters are handled apart because text::Quote escapes for a double-quoted
  // string, while the result here stands in single quotes.
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string s;
  text::AppendRune(s, c);
  // Quote wraps its result in double quotes; the first and last characters are cut off and single
  // quotes put in their place. A byte such as 0xE9 is shown as the character U+00E9, not as part
  // of a UTF-8 sequence.
  std::string q = text::Quote(s);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

class Scanner {
 public:
  // kEndObject and kEndArray are returned for the closing bracket itself, at any depth. kEnd means
  // the top-level value was already complete before this byte, so the byte does not belong to it.
  enum Result { kContinue, kEndObject, kEndArray, kEnd, kError };

  // Feeds one byte.
  Result Step(unsigned char c) {
    // Counted before the byte is examined, so an error offset includes the offending byte: in "[1
    // 2]" the 2 has index 3 and is reported at offset 4.
    ++bytes_;
    return Dispatch(c);
  }

  // Called at the end of the input.
  Result Eof() {
    // EndTop can record an error and still return kEnd, so a bad last byte may not have been
    // noticed by the caller yet. It is picked up here, before end_top_ is looked at.
    if (!err_.empty()) return kError;
    if (end_top_) return kEnd;
    // A number has no closing byte, so a space is fed to end it. It bypasses Step and leaves the
    // offset alone. Inside a literal such as "tru" the space itself is the invalid character;
    // inside a string or an open container it is accepted, and the message below is used instead.
    Dispatch(' ');
    if (end_top_) return kEnd;
    if (err_.empty()) {
      err_ = "unexpected end of JSON input";
      err_offset_ = bytes_;
    }
    return kError;
  }

  errors::Error err() const { return errors::Make<SyntaxError>(err_, err_offset_); }
  bool end_top() const { return end_top_; }

 private:
  // Each state says what has been read so far and hence what may follow. The four kInStringEscU
  // states must stay adjacent and in this order, because Dispatch moves to the next one by adding
  // 1.
  enum State {
    kBeginValueOrEmpty,
    kBeginValue,
    kBeginStringOrEmpty,
    kBeginString,
    kEndValue,
    kEndTop,
    kInString,
    kInStringEsc,
    kInStringEscU,
    kInStringEscU1,
    kInStringEscU12,
    kInStringEscU123,
    kNeg,
    k1,
    k0,
    kDot,
    kDot0,
    kE,
    kESign,
    kE0,
    kT,
    kTr,
    kTru,
    kF,
    kFa,
    kFal,
    kFals,
    kN,
    kNu,
    kNul,
    kErrorState,
  };
  // What the innermost open container is in the middle of. parse_ holds one entry per open
  // container, and EndValue reads the last one to decide which byte may come next.
  enum Parse { kObjectKey, kObjectValue, kArrayValue };
  static constexpr size_t kMaxDepth = 10000;

  Result Fail(unsigned char c, const char* context) {
    state_ = kErrorState;
    err_ = "invalid character " + QuoteChar(c) + " " + context;
    err_offset_ = bytes_;
    return kError;
  }

  Result Push(Parse p, State next) {
    state_ = next;
    // Checked before the entry is added, so 10000 open containers are accepted and the next
    // opening bracket fails.
    if (parse_.size() >= kMaxDepth) {
      state_ = kErrorState;
      err_ = "exceeded max depth";
      err_offset_ = bytes_;
      return kError;
    }
    parse_.push_back(p);
    return kContinue;
  }

  Result Pop() {
    parse_.pop_back();
    // Closing the outermost container finishes the document at once, without waiting for another
    // byte. FirstValueEnd relies on end_top_ being set here to stop right after the bracket.
    if (parse_.empty()) {
      state_ = kEndTop;
      end_top_ = true;
    } else {
      state_ = kEndValue;
    }
    return kContinue;
  }

  static bool IsHex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  static bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

  Result Literal(unsigned char c, char want, State next, const char* context) {
    if (c == static_cast<unsigned char>(want)) {
      state_ = next;
      return kContinue;
    }
    return Fail(c, context);
  }

  Result BeginValue(unsigned char c) {
    if (IsJSONSpace(c)) return kContinue;
    switch (c) {
      case '{':
        return Push(kObjectKey, kBeginStringOrEmpty);
      case '[':
        return Push(kArrayValue, kBeginValueOrEmpty);
      case '"':
        state_ = kInString;
        return kContinue;
      case '-':
        state_ = kNeg;
        return kContinue;
      case '0':
        state_ = k0;
        return kContinue;
      case 't':
        state_ = kT;
        return kContinue;
      case 'f':
        state_ = kF;
        return kContinue;
      case 'n':
        state_ = kN;
        return kContinue;
    }
    if (c >= '1' && c <= '9') {
      state_ = k1;
      return kContinue;
    }
    return Fail(c, "looking for beginning of value");
  }

  Result EndTop(unsigned char c) {
    // kEnd is returned even when the byte is refused, because the value before it is complete.
    // FirstValueEnd can so accept the 1 of "1x", while CheckValid meets the recorded error at the
    // next Step or in Eof.
    if (!IsJSONSpace(c)) Fail(c, "after top-level value");
    return kEnd;
  }

  Result EndValue(unsigned char c) {
    // With no container open, a string, number or literal was the whole document. Pop sets the
    // same two fields when a container was.
    if (parse_.empty()) {
      state_ = kEndTop;
      end_top_ = true;
      return EndTop(c);
    }
    if (IsJSONSpace(c)) {
      state_ = kEndValue;
      return kContinue;
    }
    switch (parse_.back()) {
      case kObjectKey:
        if (c == ':') {
          // The colon turns the entry from key to value in place; the comma below turns it back.
          // The stack depth therefore changes with brackets only.
          parse_.back() = kObjectValue;
          state_ = kBeginValue;
          return kContinue;
        }
        return Fail(c, "after object key");
      case kObjectValue:
        if (c == ',') {
          parse_.back() = kObjectKey;
          // After a comma a key is required, so the state is kBeginString and not
          // kBeginStringOrEmpty; this is what refuses {"a":1,}. Arrays do the same with
          // kBeginValue, which refuses [1,].
          state_ = kBeginString;
          return kContinue;
        }
        if (c == '}') {
          Pop();
          return kEndObject;
        }
        return Fail(c, "after object key:value pair");
      case kArrayValue:
        if (c == ',') {
          state_ = kBeginValue;
          return kContinue;
        }
        if (c == ']') {
          Pop();
          return kEndArray;
        }
        return Fail(c, "after array element");
    }
    return Fail(c, "");
  }

  Result Dispatch(unsigned char c) {
    switch (state_) {
      case kBeginValueOrEmpty:
        if (IsJSONSpace(c)) return kContinue;
        // The entry on parse_ is kArrayValue from the start, so EndValue closes an empty array
        // just as it closes a filled one.
        if (c == ']') return EndValue(c);
        return BeginValue(c);
      case kBeginValue:
        return BeginValue(c);
      case kBeginStringOrEmpty:
        if (IsJSONSpace(c)) return kContinue;
        if (c == '}') {
          // For an empty object the entry still says kObjectKey, under which EndValue accepts a
          // colon only. Switching it to kObjectValue lets the closing brace through.
          parse_.back() = kObjectValue;
          return EndValue(c);
        }
        [[fallthrough]];
      case kBeginString:
        if (IsJSONSpace(c)) return kContinue;
        if (c == '"') {
          state_ = kInString;
          return kContinue;
        }
        return Fail(c, "looking for beginning of object key string");
      case kEndValue:
        return EndValue(c);
      case kEndTop:
        return EndTop(c);
      case kInString:
        if (c == '"') {
          state_ = kEndValue;
          return kContinue;
        }
        if (c == '\\') {
          state_ = kInStringEsc;
          return kContinue;
        }
        // Bytes from 0x80 on pass here unchecked. Whether they form valid UTF-8 is decided later,
        // in Builder::ParseString.
        if (c < 0x20) return Fail(c, "in string literal");
        return kContinue;
      case kInStringEsc:
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            state_ = kInString;
            return kContinue;
          case 'u':
            state_ = kInStringEscU;
            return kContinue;
        }
        return Fail(c, "in string escape code");
      case kInStringEscU:
      case kInStringEscU1:
      case kInStringEscU12:
      case kInStringEscU123:
        if (!IsHex(c)) return Fail(c, "in \\u hexadecimal character escape");
        // Steps through the four hex digits one state at a time and returns to the string after
        // the fourth.
        state_ = state_ == kInStringEscU123 ? kInString : static_cast<State>(state_ + 1);
        return kContinue;
      case kNeg:
        if (c == '0') {
          state_ = k0;
          return kContinue;
        }
        if (c >= '1' && c <= '9') {
          state_ = k1;
          return kContinue;
        }
        return Fail(c, "in numeric literal");
      case k1:
        // A number starting with 1 to 9 may take more digits; otherwise it shares the tests of k0.
        // A leading zero skips this line, so in [01] the 1 is refused as a byte after an array
        // element.
        if (IsDigit(c)) return kContinue;
        [[fallthrough]];
      case k0:
        if (c == '.') {
          state_ = kDot;
          return kContinue;
        }
        if (c == 'e' || c == 'E') {
          state_ = kE;
          return kContinue;
        }
        // The byte that ends a number already belongs to what follows, so it is passed on to
        // EndValue. In [5] the closing bracket ends the number and the array in a single step.
        return EndValue(c);
      case kDot:
        if (IsDigit(c)) {
          state_ = kDot0;
          return kContinue;
        }
        return Fail(c, "after decimal point in numeric literal");
      case kDot0:
        if (IsDigit(c)) return kContinue;
        if (c == 'e' || c == 'E') {
          state_ = kE;
          return kContinue;
        }
        return EndValue(c);
      case kE:
        // The sign is optional but a digit is not: both "1e5" and "1e+5" reach kE0, while "1e" and
        // "1e+" still wait for a digit.
        if (c == '+' || c == '-') {
          state_ = kESign;
          return kContinue;
        }
        [[fallthrough]];
      case kESign:
        if (IsDigit(c)) {
          state_ = kE0;
          return kContinue;
        }
        return Fail(c, "in exponent of numeric literal");
      case kE0:
        if (IsDigit(c)) return kContinue;
        return EndValue(c);
      case kT:
        return Literal(c, 'r', kTr, "in literal true (expecting 'r')");
      case kTr:
        return Literal(c, 'u', kTru, "in literal true (expecting 'u')");
      case kTru:
        return Literal(c, 'e', kEndValue, "in literal true (expecting 'e')");
      case kF:
        return Literal(c, 'a', kFa, "in literal false (expecting 'a')");
      case kFa:
        return Literal(c, 'l', kFal, "in literal false (expecting 'l')");
      case kFal:
        return Literal(c, 's', kFals, "in literal false (expecting 's')");
      case kFals:
        return Literal(c, 'e', kEndValue, "in literal false (expecting 'e')");
      case kN:
        return Literal(c, 'u', kNu, "in literal null (expecting 'u')");
      case kNu:
        return Literal(c, 'l', kNul, "in literal null (expecting 'l')");
      case kNul:
        return Literal(c, 'l', kEndValue, "in literal null (expecting 'l')");
      case kErrorState:
        return kError;
    }
    return kError;
  }

  State state_ = kBeginValue;
  std::vector<Parse> parse_;
  std::string err_;
  int64_t err_offset_ = 0;
  int64_t bytes_ = 0;
  bool end_top_ = false;
};

// Checks the whole document (Go's checkValid, as json.Unmarshal does).
void CheckValid(std::string_view data) {
  Scanner sc;
  for (unsigned char c : data) {
    // Only kError matters here; the other results are for FirstValueEnd, which needs to know where
    // a value stops.
    if (sc.Step(c) == Scanner::kError) throw sc.err();
  }
  if (sc.Eof() == Scanner::kError) throw sc.err();
}

// Finds the end of the first value the way Go's json.Decoder reads it.
size_t FirstValueEnd(std::string_view data) {
  Scanner sc;
  for (size_t i = 0; i < data.size(); ++i) {
    auto c = static_cast<unsigned char>(data[i]);
    switch (sc.Step(c)) {
      case Scanner::kEndObject:
      case Scanner::kEndArray:
        // Nested containers report their end too, so end_top tells whether this bracket closed the
        // outermost one. The returned length includes it.
        if (sc.end_top()) return i + 1;
        break;
      case Scanner::kEnd:
        // The byte that ended a number or literal is not part of the value.
        return i;
      case Scanner::kError:
        throw sc.err();
      default:
        break;
    }
  }
  // At the end of input: a value closed by the end (a number) is complete.
  if (sc.Step(' ') == Scanner::kEnd) return data.size();
  // The input ran out before a value was complete. If anything but white space was seen, the value
  // was cut short; empty or blank input is a plain EOF, which a caller can recognise through
  // ErrEOF.
  for (unsigned char c : data) {
    if (!IsJSONSpace(c)) throw errors::Make<EOFError>("unexpected EOF", errors::Error());
  }
  throw errors::Make<EOFError>("EOF", ErrEOF);
}

// ---------------------------------------------------------------------------
// Building values from input the scanner has accepted.

class Builder {
 public:
  Builder(std::string_view s, bool strict) : s_(s), strict_(strict) {}

  // Iterative, so that the deepest document the scanner allows cannot
  // exhaust the stack.
  Value ParseValue() {
    std::vector<Frame> stack;
    while (true) {
      SkipSpace();
      Value v;
      // Read without a bounds check: the text has been accepted, so a value must start here. The
      // unchecked reads further down rest on the same condition.
      char c = s_[pos_];
      bool opened = false;
      switch (c) {
        case '{':
        case '[':
          ++pos_;
          // The frame owns the container while its members are read. Only after the closing
          // bracket is the container moved out and attached to its parent.
          stack.push_back(Frame{c == '{' ? Value(Object{}) : Value(Array{}), {}, {}});
          SkipSpace();
          if (s_[pos_] == (c == '{' ? '}' : ']')) {
            ++pos_;
            v = std::move(stack.back().container);
            stack.pop_back();
          } else {
            // A filled container has no value to attach yet, so the loop goes round to read its
            // first member. For an object the key and colon are consumed first, which leaves pos_
            // before the member's value.
            opened = true;
            if (c == '{') ReadKey(stack.back());
          }
          break;
        case '"':
          v = Value(ParseString());
          break;
        case 't':
          pos_ += 4;
          v = Value(true);
          break;
        case 'f':
          pos_ += 5;
          v = Value(false);
          break;
        case 'n':
          pos_ += 4;
          break;
        default:
          v = ParseNumber();
      }
      if (opened) continue;
      // Attach v to its container; close every container that ends here.
      while (true) {
        // An empty stack means v is the top-level value. Whatever follows it in the text is not
        // looked at.
        if (stack.empty()) return v;
        Frame& top = stack.back();
        if (top.container.IsObject()) {
          // A repeated key replaces the earlier value, so {"a":1,"a":2} yields 2 unless strict
          // reading has already refused it.
          top.container.MutableObject().insert_or_assign(std::move(top.key), std::move(v));
        } else {
          top.container.MutableArray().push_back(std::move(v));
        }
        SkipSpace();
        char next = s_[pos_++];
        if (next == ',') {
          if (top.container.IsObject()) ReadKey(top);
          break;
        }
        // '}' or ']'
        v = std::move(top.container);
        // The closed container is now v and goes round this inner loop to be attached in turn. For
        // [[1]] the 1 joins the inner array, the first bracket makes that array v, it joins the
        // outer one, and the second bracket leaves the stack empty. The reference top is dead
        // after this pop.
        stack.pop_back();
      }
    }
  }

 private:
  struct Frame {
    Value container;
    std::string key;  // the member being read (objects)
    // Strict objects: the keys read so far, folded as record fields are
    // matched to them (FindFold). Ordered, so that no choice of keys can
    // make a large body slow to check, as colliding hashes could.
    std::set<std::string, std::less<>> folded;
  };

  void SkipSpace() {
    while (pos_ < s_.size() && IsJSONSpace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }

  // A strict object may not name a member twice, not even in another letter
  // case: the lenient reading keeps the last value and a record's field
  // lookup prefers the exact spelling, so two readers of one body could
  // disagree on which value counts.
  void ReadKey(Frame& object) {
    SkipSpace();
    object.key = ParseString();
    // The folded set is filled in strict mode only. It sits in the frame, so the same key may
    // occur again in a nested or neighbouring object.
    if (strict_ && !object.folded.insert(text::FoldCase(object.key)).second) {
      RefuseText("duplicate key " + text::Quote(object.key) + " in object");
    }
    SkipSpace();
    ++pos_;  // :
  }

  // Returns -1 when fewer than four characters remain or one is not a hex digit. As no valid code
  // is negative, the caller's range test for a low surrogate rejects it as well.
  static int Hex4(std::string_view s, size_t pos) {
    if (pos + 4 > s.size()) return -1;
    int v = 0;
    for (size_t i = pos; i < pos + 4; ++i) {
      char c = s[i];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }

  std::string ParseString() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        char e = s_[pos_ + 1];
        pos_ += 2;
        switch (e) {
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            char32_t r = static_cast<char32_t>(Hex4(s_, pos_));
            pos_ += 4;
            if (r == 0 && strict_) RefuseText("NUL character in string literal");
            if (r >= 0xD800 && r < 0xE000) {
              // A surrogate pair combines; anything else is U+FFFD.
              int lo = -1;
              if (r < 0xDC00 && pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u')
                lo = Hex4(s_, pos_ + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
                pos_ += 6;
              } else {
                if (strict_) RefuseText("unpaired surrogate escape in string literal");
                r = text::kRuneError;
              }
            }
            text::AppendRune(out, r);
            break;
          }
          default:  // \\ / "
            out += e;
            break;
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      char32_t r;
      size_t n = text::DecodeRune(s_, pos_, r);
      // ASCII was handled above, and any valid character outside it takes at least two bytes, so a
      // length of 1 means the byte is malformed. A correctly encoded U+FFFD takes three bytes and
      // is copied like other text.
      if (n == 1) {
        if (strict_) RefuseText("invalid UTF-8 in string literal");
        text::AppendRune(out, text::kRuneError);
      } else {
        out.append(s_.substr(pos_, n));
      }
      pos_ += n;
    }
  }

  Value ParseNumber() {
    size_t start = pos_;
    // Collects the characters a number can contain without regard to their order, which the
    // scanner has checked. The bounds test is needed because a number may be the last thing in the
    // text.
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
        ++pos_;
      } else {
        break;
      }
    }
    std::string_view num = s_.substr(start, pos_ - start);
    double d = 0;
    auto res = std::from_chars(num.data(), num.data() + num.size(), d);
    if (res.ec == std::errc::result_out_of_range) {
      // Go rounds an underflow to zero; only an overflow is an error.
      std::string copy(num);
      // from_chars reports overflow and underflow alike and gives no value, so strtod is asked
      // again to tell them apart: 1e400 becomes infinity and is refused, 1e-400 becomes 0 and is
      // kept. strtod needs a terminated string, hence the copy.
      d = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(d)) throw errors::Make<RangeError>(std::move(copy));
    }
    return Value(d);
  }

  [[noreturn]] void RefuseText(std::string msg) const {
    // The offset is where reading stands when the rule is found broken, for a duplicate key just
    // after its closing quote.
    throw errors::Make<SyntaxError>(std::move(msg), static_cast<int64_t>(pos_));
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool strict_ = false;
};

void WriteNewline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out += '\n';
  out += prefix;
  for (int i = 0; i < depth; ++i) out += indent;
}

}  // namespace

// ---------------------------------------------------------------------------
// Value

Value::Kind Value::kind() const { return static_cast<Kind>(v_.index()); }

bool Value::AsBool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  throw TypeError("bool", kind());
}

double Value::AsNumber() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  throw TypeError("number", kind());
}

const std::string& Value::AsString() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  throw TypeError("string", kind());
}

const Array& Value::AsArray() const {
  if (auto* a = std::get_if<std::shared_ptr<Array>>(&v_)) return **a;
  throw TypeError("array", kind());
}

Array& Value::MutableArray() {
  auto* a = std::get_if<std::shared_ptr<Array>>(&v_);
  if (!a) throw TypeError("array", kind());
  // A container shared with another Value is cloned before it is handed out for writing, so the
  // other holder does not see the change. A reference obtained earlier from AsArray keeps pointing
  // at the old array. MutableObject works the same way.
  if (a->use_count() > 1) *a = std::make_shared<Array>(**a);
  return **a;
}

const Object& Value::AsObject() const {
  if (auto* o = std::get_if<std::shared_ptr<Object>>(&v_)) return **o;
  throw TypeError("object", kind());
}

Object& Value::MutableObject() {
  auto* o = std::get_if<std::shared_ptr<Object>>(&v_);
  if (!o) throw TypeError("object", kind());
  if (o->use_count() > 1) *o = std::make_shared<Object>(**o);
  return **o;
}

const Value* Value::Find(std::string_view key) const {
  auto* o = std::get_if<std::shared_ptr<Object>>(&v_);
  // A value that is not an object is treated as having no members, where AsObject would throw. The
  // pointer returned refers into the object and lasts only as long as that member does.
  if (!o) return nullptr;
  auto it = (*o)->find(key);
  return it == (*o)->end() ? nullptr : &it->second;
}

const Value* Value::FindFold(std::string_view key) const {
  auto* o = std::get_if<std::shared_ptr<Object>>(&v_);
  if (!o) return nullptr;
  auto it = (*o)->find(key);
  if (it != (*o)->end()) return &it->second;
  // Reached only if no key is spelled exactly like the one sought. The first match in the object's
  // order wins, and the search takes time proportional to the number of members.
  for (const auto& [k, v] : **o) {
    if (text::EqualFold(k, key)) return &v;
  }
  return nullptr;
}

Value::~Value() {
  using ArrayPtr = std::shared_ptr<Array>;
  using ObjectPtr = std::shared_ptr<Object>;
  // Containers this value is the last owner of are taken apart one at a
  // time: their children's sole-owned containers are moved to the list
  // before the container itself goes, so every destructor met below runs
  // on flat containers only.
  auto sole = [](const Value& v) {
    // A count of 1 means that dropping this pointer destroys the container. Containers with other
    // owners are left alone; for them only the count goes down.
    if (auto* a = std::get_if<ArrayPtr>(&v.v_)) return a->use_count() == 1;
    if (auto* o = std::get_if<ObjectPtr>(&v.v_)) return o->use_count() == 1;
    return false;
  };
  if (!sole(*this)) return;
  std::vector<decltype(v_)> pending;
  pending.push_back(std::move(v_));
  // Leaves this value as null, so nothing is left for the member destructor to take apart.
  v_ = std::monostate{};
  auto take = [&](Value& child) {
    if (!sole(child)) return;
    pending.push_back(std::move(child.v_));
    child.v_ = std::monostate{};
  };
  while (!pending.empty()) {
    // held is destroyed at the end of each round, after its sole-owned children have moved to
    // pending. The child destructors it triggers find nothing to take apart and return at once, so
    // destruction does not nest with the depth of the tree.
    auto held = std::move(pending.back());
    pending.pop_back();
    if (auto* a = std::get_if<ArrayPtr>(&held)) {
      for (Value& child : **a) take(child);
    } else if (auto* o = std::get_if<ObjectPtr>(&held)) {
      for (auto& [key, child] : **o) take(child);
    }
  }
}

bool operator==(const Value& a, const Value& b) {
  // Holds the pairs still to be compared; the first difference found ends the comparison. The
  // pointers refer into the two trees, which must not change meanwhile.
  std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Value::Kind::Null:
        break;
      case Value::Kind::Bool:
        if (x->AsBool() != y->AsBool()) return false;
        break;
      case Value::Kind::Number:
        if (x->AsNumber() != y->AsNumber()) return false;
        break;
      case Value::Kind::String:
        if (x->AsString() != y->AsString()) return false;
        break;
      case Value::Kind::Array: {
        const Array& xa = x->AsArray();
        const Array& ya = y->AsArray();
        // Two values sharing one container are equal without a visit to its elements, which makes
        // comparing a value with an unmodified copy cheap.
        if (&xa == &ya) break;
        if (xa.size() != ya.size()) return false;
        for (size_t i = 0; i < xa.size(); ++i) pending.emplace_back(&xa[i], &ya[i]);
        break;
      }
      case Value::Kind::Object: {
        const Object& xo = x->AsObject();
        const Object& yo = y->AsObject();
        if (&xo == &yo) break;
        if (xo.size() != yo.size()) return false;
        // Walks both objects in step, which is right only because equal sets of keys come in the
        // same order in both. The sizes were compared first, so yi cannot run past its end.
        for (auto xi = xo.begin(), yi = yo.begin(); xi != xo.end(); ++xi, ++yi) {
          if (xi->first != yi->first) return false;
          pending.emplace_back(&xi->second, &yi->second);
        }
        break;
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

Value ParseDocument(std::string_view text, bool first_value_only, bool strict) {
  if (first_value_only) {
    // Cuts the text to the first value and validates it in the same scan. Leading white space
    // stays in; Builder skips it. Either branch must come before Builder, which depends on
    // accepted text.
    text = text.substr(0, FirstValueEnd(text));
  } else {
    CheckValid(text);
  }
  return Builder(text, strict).ParseValue();
}

}  // namespace

Value Parse(std::string_view text, bool first_value_only) { return ParseDocument(text, first_value_only, false); }

Value ParseStrict(std::string_view text, bool first_value_only) { return ParseDocument(text, first_value_only, true); }

// ---------------------------------------------------------------------------
// Encoding

void AppendQuotedString(std::string& out, std::string_view s) { AppendQuotedString(out, s, true); }

namespace {

// The length of the run at the start of p..end that needs no escape: ASCII
// from space on, without quote, backslash and (if asked) the HTML
// characters. Bodies of many kilobytes are mostly such runs, so they are
// measured sixteen bytes at a time.
size_t PlainRun(const char* p, const char* end, bool escapeHTML) {
  const char* start = p;
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  // Only whole blocks are loaded, so nothing past end is read. Up to fifteen plain bytes at the
  // tail are not counted, so the result may fall short of the true run and the caller has to test
  // the next byte itself.
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed: bytes from 0x80 on compare below space too.
    __m128i bad =
        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (escapeHTML)
      bad = _mm_or_si128(
          bad, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    int mask = _mm_movemask_epi8(bad);
    // The mask has one bit per byte, lowest bit first, so the count of trailing zeros is the index
    // of the first byte to stop at: a quote as the fourth byte of a block sets bit 3 and adds 3.
    if (mask != 0) return static_cast<size_t>(p - start) + static_cast<size_t>(__builtin_ctz(mask));
    p += 16;
  }
  return static_cast<size_t>(p - start);
}

// The escape of each ASCII byte, written for those that need one. One append
// per escape matters for stored HTML, where every tag brings two.
struct Escape {
  char text[6];
  unsigned char size;
};

const std::array<Escape, 128> kEscapes = [] {
  std::array<Escape, 128> t{};
  for (unsigned b = 0; b < 128; ++b) {
    std::string e;
    switch (b) {
      case '"':
      case '\\':
        e = {'\\', static_cast<char>(b)};
        break;
      case '\b':
        e = "\\b";
        break;
      case '\f':
        e = "\\f";
        break;
      case '\n':
        e = "\\n";
        break;
      case '\r':
        e = "\\r";
        break;
      case '\t':
        e = "\\t";
        break;
      default:
        e = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
    }
    std::copy(e.begin(), e.end(), t[b].text);
    t[b].size = static_cast<unsigned char>(e.size());
  }
  return t;
}();

}  // namespace

void AppendQuotedString(std::string& out, std::string_view s, bool escapeHTML) {
  // Enough for a string without escapes; longer results grow as needed. As this may move the
  // buffer of out, s must not be a view into out.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  // Bytes from start up to i are accepted but not yet copied. Each escape first copies that
  // stretch and then moves start past the input it replaced, so plain text is appended in long
  // pieces.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    i += PlainRun(s.data() + i, s.data() + s.size(), escapeHTML);
    if (i >= s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // PlainRun may stop at a plain byte in the last few bytes of the string, so the same
      // conditions are tested again here. They must agree with those in PlainRun.
      if (b >= 0x20 && b != '"' && b != '\\' && (!escapeHTML || (b != '<' && b != '>' && b != '&'))) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      const Escape& e = kEscapes[b];
      out.append(e.text, e.size);
      start = ++i;
      continue;
    }
    char32_t r;
    size_t n = text::DecodeRune(s, i, r);
    // A malformed byte is replaced by the escape of U+FFFD, one for each byte, so the output is
    // valid UTF-8 whatever the input.
    if (n == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // These two line separators are legal in JSON but were long not allowed in JavaScript string
    // literals, so they are escaped even when escapeHTML is false. Their codes differ only in the
    // last hex digit, which is appended from kHex.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out += kHex[r & 0xF];
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out += '"';
}

std::string QuoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuotedString(out, s);
  return out;
}

std::string FormatFloat(double d) {
  if (std::isnan(d)) throw errors::New("json: unsupported value: NaN");
  if (std::isinf(d)) throw errors::New(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // The shortest digits that read back as d, then laid out as Go's
  // strconv.FormatFloat(d, 'f' or 'e', -1, 64) does.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  double abs = std::fabs(d);
  // Very small and very large numbers keep the exponent form; zero is excluded because its
  // magnitude would otherwise count as very small.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    std::string out(sci);
    // Go writes "1e-07" as "1e-7".
    size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out[n - 2] = out[n - 1];
      out.pop_back();
    }
    return out;
  }
  bool neg = sci.starts_with('-');
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  // Keeps the significant digits alone: 1.25e+01 leaves "125", and the exponent then says where
  // the point belongs.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over together with the e.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // digits d1 d2 ... with the decimal point after position exp + 1.
  int point = exp + 1;
  std::string out = neg ? "-" : "";
  // The point lies before all digits: 0.025 arrives as 2.5e-02, so point is -1 and one zero goes
  // between "0." and "25".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // The point lies at or behind the last digit, so zeros fill the gap and no point is written:
    // 1500 arrives as 1.5e+03 with point 4, and "15" gets two zeros. Zero has point 1 and one
    // digit, and comes out as "0", or "-0" if negative.
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // The point falls among the digits: 12.5 has digits "125" and point 2.
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

void Writer::BeforeValue() {
  // Key has already dealt with the comma for this member, so its value must not write another. The
  // flag serves for one value only.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // first_ has one entry per open container, true until something is written in it. At the root it
  // is empty, and nothing is put between values.
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  first_.push_back(true);
}

void Writer::EndObject() {
  out_ += '}';
  // The level is popped before MaybeDrain, so the writer's state already describes the enclosing
  // container if the buffer is handed over now.
  first_.pop_back();
  MaybeDrain();
}

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  first_.push_back(true);
}

void Writer::EndArray() {
  out_ += ']';
  first_.pop_back();
  MaybeDrain();
}

void Writer::DrainEvery(size_t threshold, std::function<void(std::string&&)> drain) {
  drain_at_ = threshold;
  drain_ = std::move(drain);
}

void Writer::Drain() {
  drain_(std::move(out_));
  // The receiver may or may not have taken the contents, and a moved-from string has no guaranteed
  // value, so it is emptied explicitly. Comma state lives in first_ and not in out_, so the next
  // piece can begin with the comma it needs.
  out_.clear();
  // The next piece is about as long: one allocation instead of a doubling
  // series, and one the allocator can hand back for the piece after.
  out_.reserve(drain_at_ + drain_at_ / 4);
}

void Writer::Key(std::string_view key) {
  if (!first_.empty()) {
    // Within an object the comma is written here and not by BeforeValue. For {"a":1,"b":2} the
    // first Key finds true and writes none, the second finds false and writes one.
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
  AppendQuotedString(out_, key);
  out_ += ':';
  after_key_ = true;
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Int(int64_t i) {
  BeforeValue();
  // Written as a decimal integer without passing through double, so all 64 bits survive in the
  // text. Parse reads numbers as double, so integers beyond 2^53 may come back rounded.
  out_ += std::to_string(i);
}

void Writer::Uint(uint64_t u) {
  BeforeValue();
  out_ += std::to_string(u);
}

void Writer::Double(double d) {
  std::string s = FormatFloat(d);  // may throw before anything is written
  BeforeValue();
  out_ += s;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuotedString(out_, s);
}

void Writer::Time(timeutil::Time t) {
  BeforeValue();
  out_ += '"';
  out_ += timeutil::FormatRFC3339Nano(t);
  out_ += '"';
}

void Writer::Raw(std::string_view json) {
  // The text goes in unchecked and unescaped; it must be one complete JSON value for the output to
  // stay well formed.
  BeforeValue();
  out_ += json;
}

void Writer::Write(const Value& root) {
  // Iterative, like parsing: a value as deep as a parsed one must not
  // exhaust the stack.
  struct Frame {
    const Value* container;
    size_t index;                   // arrays
    Object::const_iterator member;  // objects
  };
  std::vector<Frame> stack;
  // The value to write next, or null when a container has just been closed and the loop should go
  // on with its parent. The frames keep pointers and iterators into the tree, so it must not
  // change during the call.
  const Value* v = &root;
  while (true) {
    if (v) {
      switch (v->kind()) {
        case Value::Kind::Null:
          Null();
          break;
        case Value::Kind::Bool:
          Bool(v->AsBool());
          break;
        case Value::Kind::Number:
          // Throws for NaN and infinities, which have no JSON form. Whatever came before this
          // number has by then been written to the output.
          Double(v->AsNumber());
          break;
        case Value::Kind::String:
          String(v->AsString());
          break;
        case Value::Kind::Array:
          BeginArray();
          stack.push_back(Frame{v, 0, {}});
          break;
        case Value::Kind::Object:
          BeginObject();
          stack.push_back(Frame{v, 0, v->AsObject().begin()});
          break;
      }
    }
    if (stack.empty()) return;
    Frame& top = stack.back();
    if (top.container->IsArray()) {
      const Array& arr = top.container->AsArray();
      if (top.index < arr.size()) {
        // The index moves on before the element is written, because a nested container pushes its
        // own frame and this one is looked at again only after that closes.
        v = &arr[top.index++];
        continue;
      }
      EndArray();
    } else {
      if (top.member != top.container->AsObject().end()) {
        Key(top.member->first);
        v = &top.member->second;
        ++top.member;
        continue;
      }
      EndObject();
    }
    stack.pop_back();
    v = nullptr;
  }
}

void Writer::StringList(std::string_view key, const std::optional<std::vector<std::string>>& v) {
  // A missing list is written as null, an empty one as [], so a reader can tell them apart.
  if (!v) {
    Key(key);
    Null();
    return;
  }
  StringList(key, *v);
}

void Writer::StringList(std::string_view key, const std::vector<std::string>& v) {
  Key(key);
  BeginArray();
  for (const auto& s : v) String(s);
  EndArray();
}

std::string Marshal(const Value& v) {
  Writer w;
  w.Write(v);
  return w.Take();
}

// Lays out existing JSON text by tracking brackets and strings alone; it does not validate, so src
// should be well-formed JSON. The prefix follows each line break, so the first line goes without
// it.
std::string Indent(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  bool need_indent = false;  // just opened a container: newline before its first member
  for (char c : src) {
    if (in_string) {
      // Inside a string bytes are copied untouched, so brackets, commas and spaces there have no
      // effect. The byte after a backslash is skipped over in the tests, which keeps \" from
      // ending the string.
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsJSONSpace(static_cast<unsigned char>(c))) continue;
    // The line break after an opening bracket waits until the next byte shows that the container
    // is not empty. With a two-space indent, {"a":[]} puts "a": [] on a line of its own at depth
    // 1, and the inner brackets stay together.
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      WriteNewline(out, prefix, indent, depth);
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        need_indent = true;
        break;
      case ',':
        out += c;
        WriteNewline(out, prefix, indent, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty container stays {} / []
        } else {
          // The depth was raised only when a first member appeared, so it is lowered only for
          // containers that had one. The closing bracket then lines up with the line that opened
          // it.
          --depth;
          WriteNewline(out, prefix, indent, depth);
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string MarshalIndent(const Value& v, std::string_view prefix, std::string_view indent) {
  return Indent(Marshal(v), prefix, indent);
}

}  // namespace kestrune::platform::json
