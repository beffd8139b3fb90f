/*
 * Builds the bytes of an HTML mail from two address texts, a subject and a body. newMessage comes
 * first: it parses both addresses with AddrParser and refuses a subject with a line break, and
 * Message::bytes then writes the headers and the encoded body. Parsing strips quotes and
 * backslashes from names and local parts, and FormatAddress puts back what the header needs, so an
 * Address holds plain text and not header text. Names and subjects that are not plain ASCII become
 * encoded words, split so that no character is cut in two.
 */
#include <ctime>

#include "internal/infrastructure/mailer/mailer.h"
#include "platform/encoding/encoding.h"
#include "platform/random/random.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::mailer {

namespace text = platform::text;

const errors::Error ErrSubjectLineBreak = errors::New("subject contains a line break");

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
// The longest encoded word, and what is left for its content after
// "=?utf-8?q?" and "?=".
constexpr size_t kMaxEncodedWord = 75;
// 75 - 10 - 2 leaves 63 characters.
constexpr size_t kMaxWordContent = kMaxEncodedWord - 10 - 2;
// The division comes first, so only whole groups count: 63 / 4 = 15 groups of four characters,
// which carry 45 bytes.
constexpr size_t kMaxBase64Bytes = kMaxWordContent / 4 * 3;

// With dot false a '.' ends the atom. FormatAddress uses that to judge each dot by its neighbours.
// NUL, controls, blanks and quotes fall through to the list and are not found there.
bool isAtext(char32_t r, bool dot) {
  if (r >= 0x80) return true;  // RFC 6532
  if (r == '.') return dot;
  if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(r)) != std::string_view::npos;
}
bool isVchar(char32_t r) { return (r >= '!' && r <= '~') || r >= 0x80; }
bool isWSP(char32_t r) { return r == ' ' || r == '\t'; }
// The two characters left out are the ones that need a backslash inside quotes.
bool isQtext(char32_t r) {
  if (r == '\\' || r == '"') return false;
  return isVchar(r);
}

// A small RFC 5322 address reader: a bare addr-spec, or a phrase and an
// angle-addr. Control characters are refused everywhere, so nothing read
// here can break a header line.
class AddrParser {
 public:
  explicit AddrParser(std::string_view s) : s_(s) {}

  Address parseSingle() {
    Address a = parse();
    skipSpace();
    if (!s_.empty()) throw errors::New("mail: expected single address, got " + text::Quote(s_));
    return a;
  }

 private:
  Address parse() {
    skipSpace();
    if (s_.empty()) throw errors::New("mail: no address");
    std::string_view saved = s_;
    try {
      std::string spec = consumeAddrSpec();
      return Address{"", spec};
    } catch (const errors::Error&) {
      s_ = saved;
    }
    std::string name;
    if (!s_.empty() && s_[0] != '<') name = consumePhrase();
    skipSpace();
    if (s_.empty() || s_[0] != '<') {
      // Picks the message only; both ways fail. "nobody" is one run of address characters and is
      // reported as lacking its '@', while "not an address" contains blanks and is reported as
      // lacking the angle brackets.
      bool atext = true;
      for (size_t i = 0; i < name.size();) {
        char32_t r;
        i += text::DecodeRune(name, i, r);
        if (!isAtext(r, true)) {
          atext = false;
          break;
        }
      }
      if (atext) throw errors::New("mail: missing @ in addr-spec");
      throw errors::New("mail: no angle-addr");
    }
    s_.remove_prefix(1);
    std::string spec = consumeAddrSpec();
    if (s_.empty() || s_[0] != '>') throw errors::New("mail: unclosed angle-addr");
    s_.remove_prefix(1);
    return Address{name, spec};
  }

  void skipSpace() {
    while (!s_.empty() && (s_[0] == ' ' || s_[0] == '\t')) s_.remove_prefix(1);
  }

  std::string consumeAddrSpec() {
    std::string local;
    skipSpace();
    if (s_.empty()) throw errors::New("mail: no addr-spec");
    if (s_[0] == '"') {
      local = consumeQuotedString();
      if (local.empty()) throw errors::New("mail: empty quoted-string in addr-spec");
    } else {
      local = consumeAtom(true);
    }
    if (s_.empty() || s_[0] != '@') throw errors::New("mail: missing @ in addr-spec");
    s_.remove_prefix(1);
    skipSpace();
    if (s_.empty()) throw errors::New("mail: no domain in addr-spec");
    std::string domain;
    if (s_[0] == '[') {
      domain = consumeDomainLiteral();
    } else {
      domain = consumeAtom(true);
    }
    return local + "@" + domain;
  }

  // A dot-atom when dot, else an atom.
  std::string consumeAtom(bool dot) {
    // The view moves only after every check has passed, so a throw leaves it where it was.
    size_t i = 0;
    while (i < s_.size()) {
      char32_t r;
      size_t n = text::DecodeRune(s_, i, r);
      // The length tells a broken byte from a real U+FFFD in the text, which takes three bytes in
      // UTF-8.
      if (r == text::kRuneError && n == 1) throw errors::New("mail: invalid utf-8 in address");
      if (!isAtext(r, dot)) break;
      i += n;
    }
    if (i == 0) throw errors::New("mail: invalid string");
    std::string atom(s_.substr(0, i));
    // Refuses ".ada", "ada." and "a..b"; dots are allowed only between other characters.
    if (dot && (atom.front() == '.' || atom.back() == '.' || atom.find("..") != std::string::npos)) {
      throw errors::New("mail: malformed dot-atom");
    }
    s_.remove_prefix(i);
    return atom;
  }

  // Expects the view to start at the opening quote, hence the index 1. The result has neither the
  // quotes nor the escaping backslashes. A backslash lets a quote or another backslash through,
  // but not a control character other than tab.
  std::string consumeQuotedString() {
    std::string out;
    size_t i = 1;
    bool escaped = false;
    for (;;) {
      if (i >= s_.size()) throw errors::New("mail: unclosed quoted-string");
      char32_t r;
      size_t n = text::DecodeRune(s_, i, r);
      if (r == text::kRuneError && n == 1) throw errors::New("mail: invalid utf-8 in quoted-string");
      if (escaped) {
        if (!isVchar(r) && !isWSP(r))
          throw errors::New("mail: bad character in quoted-string: " + text::Quote(std::string(s_.substr(i, n))));
        out.append(s_.substr(i, n));
        escaped = false;
      } else if (r == '"') {
        i += n;
        break;
      } else if (r == '\\') {
        escaped = true;
      } else if (isQtext(r) || isWSP(r)) {
        out.append(s_.substr(i, n));
      } else {
        throw errors::New("mail: bad character in quoted-string: " + text::Quote(std::string(s_.substr(i, n))));
      }
      i += n;
    }
    s_.remove_prefix(i);
    return out;
  }

  std::string consumeDomainLiteral() {
    auto close = s_.find(']');
    if (close == std::string_view::npos) throw errors::New("mail: unclosed domain-literal");
    std::string lit(s_.substr(0, close + 1));
    for (size_t i = 1; i + 1 < lit.size(); i++) {
      unsigned char c = static_cast<unsigned char>(lit[i]);
      if (c < '!' || c > '~' || c == '[' || c == '\\') throw errors::New("mail: bad character in domain-literal");
    }
    s_.remove_prefix(close + 1);
    return lit;
  }

  // Reads words until one fails. That is the usual end, since '<' cannot start an atom; the error
  // matters only when no word came before it. Words are joined by one blank, however many
  // separated them.
  std::string consumePhrase() {
    std::vector<std::string> words;
    errors::Error last;
    for (;;) {
      skipSpace();
      if (s_.empty()) break;
      std::string_view saved = s_;
      try {
        if (s_[0] == '"') {
          words.push_back(consumeQuotedString());
        } else {
          words.push_back(consumeAtom(true));
        }
      } catch (const errors::Error& e) {
        // parse looks for '<' at exactly this position.
        s_ = saved;
        last = e;
        break;
      }
    }
    if (words.empty()) {
      throw errors::New("mail: missing word in phrase" + (last ? ": " + last.Text() : std::string()));
    }
    return text::Join(words, " ");
  }

  // The part not read yet. It is a view, so the text given to the constructor must outlive the
  // parser.
  std::string_view s_;
};

// The reverse of consumeQuotedString for names and local parts. Control characters other than tab
// match neither branch and are dropped, so the result cannot end a header line.
std::string quoteString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = text::DecodeRune(s, i, r);
    if (isQtext(r) || isWSP(r)) {
      out.append(s.substr(i, n));
    } else if (isVchar(r)) {
      // Only the quote and the backslash get here.
      out += '\\';
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

bool needsEncoding(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    i += text::DecodeRune(s, i, r);
    if ((r < ' ' || r > '~') && r != '\t') return true;
  }
  return false;
}

// Works byte by byte, so "é" becomes =C3=A9. The blank is written as '_', so a real '_' has to be
// escaped, as do '=' and '?', which have a meaning of their own in an encoded word.
void writeQ(std::string& out, std::string_view s) {
  for (unsigned char b : s) {
    if (b == ' ') {
      out += '_';
    } else if (b >= '!' && b <= '~' && b != '=' && b != '?' && b != '_') {
      out += static_cast<char>(b);
    } else {
      out += '=';
      out += kUpperHex[b >> 4];
      out += kUpperHex[b & 0x0f];
    }
  }
}

std::string encodeQWord(std::string_view s) {
  std::string out = "=?utf-8?q?";
  size_t current = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t runeLen, encLen;
    if (b >= ' ' && b <= '~' && b != '=' && b != '?' && b != '_') {
      runeLen = encLen = 1;
    } else {
      char32_t r;
      runeLen = text::DecodeRune(s, i, r);
      encLen = 3 * runeLen;
    }
    // The length is checked per character before it is written, so its bytes stay in one word. An
    // "é" takes 6 characters: ten fill 60 of the 63, and the eleventh opens a new word. Readers
    // drop the blank between neighbouring encoded words; blanks of the text itself travel as '_'.
    if (current + encLen > kMaxWordContent) {
      out += "?= =?utf-8?q?";
      current = 0;
    }
    writeQ(out, s.substr(i, runeLen));
    current += encLen;
    i += runeLen;
  }
  return out + "?=";
}

std::string encodeBWord(std::string_view s) {
  namespace enc = platform::encoding;
  std::string out = "=?utf-8?b?";
  // Up to 45 bytes fit one word: 45 give 60 characters, 46 would give 64.
  if ((s.size() + 2) / 3 * 4 <= kMaxWordContent) return out + enc::Base64Encode(s) + "?=";
  size_t current = 0, last = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = text::DecodeRune(s, i, r);
    if (current + n <= kMaxBase64Bytes) {
      current += n;
    } else {
      // Each word is encoded on its own from last up to the current character, so it can be
      // decoded without its neighbours.
      out += enc::Base64Encode(s.substr(last, i - last)) + "?= =?utf-8?b?";
      last = i;
      current = n;
    }
    i += n;
  }
  return out + enc::Base64Encode(s.substr(last)) + "?=";
}

}  // namespace

Address ParseAddress(std::string_view text) { return AddrParser(text).parseSingle(); }

std::string FormatAddress(const Address& a) {
  // Splits at the last '@' because a local part that was quoted may contain one itself.
  auto at = a.Addr.rfind('@');
  std::string local = at == std::string::npos ? a.Addr : a.Addr.substr(0, at);
  std::string domain = at == std::string::npos ? "" : a.Addr.substr(at + 1);
  bool quoteLocal = false;
  for (size_t i = 0; i < local.size();) {
    char32_t r;
    size_t n = text::DecodeRune(local, i, r);
    if (!isAtext(r, false)) {
      // A single dot between other characters needs no quotes, as in first.last. A dot at either
      // end or next to another dot does, and so does a blank.
      if (!(r == '.' && i > 0 && local[i - 1] != '.' && i < local.size() - 1)) {
        quoteLocal = true;
        break;
      }
    }
    i += n;
  }
  if (quoteLocal) local = quoteString(local);
  std::string s = "<" + local + "@" + domain + ">";
  if (a.Name.empty()) return s;
  bool allPrintable = true;
  for (size_t i = 0; i < a.Name.size();) {
    char32_t r;
    i += text::DecodeRune(a.Name, i, r);
    if ((!isVchar(r) && !isWSP(r)) || r >= 0x80) {
      allPrintable = false;
      break;
    }
  }
  if (allPrintable) return quoteString(a.Name) + " " + s;
  // The Q form leaves characters such as commas and parentheses bare, and in a display name they
  // would be read as address syntax. Base64 hides them: "Zoë" goes out in Q, "Zoë, R." in base64.
  if (a.Name.find_first_of("\"#$%&'(),.:;<>@[]^`{|}~") != std::string::npos) return encodeBWord(a.Name) + " " + s;
  return encodeQWord(a.Name) + " " + s;
}

std::string EncodeHeaderWord(std::string_view s) {
  if (!needsEncoding(s)) return std::string(s);
  return encodeQWord(s);
}

// line holds the output line being built and never exceeds 75 characters before its end is
// written, which leaves room for the '=' of a soft break. cr remembers that the last byte was a
// CR, so the LF of a CR LF does not end a second line; a lone CR or LF becomes CR LF.
std::string QuotedPrintable(std::string_view body) {
  constexpr size_t kLineMax = 76;
  std::string out;
  std::string line;
  bool cr = false;
  auto flush = [&] {
    out += line;
    line.clear();
  };
  auto insertCRLF = [&] {
    line += "\r\n";
    flush();
  };
  auto softBreak = [&] {
    line += '=';
    insertCRLF();
  };
  auto encode = [&](unsigned char b) {
    // An escape must stay whole. At 72 characters it still fits, at 73 it moves to the next line.
    // The subtraction cannot wrap, since line holds at most 75.
    if (kLineMax - 1 - line.size() < 3) softBreak();
    line += '=';
    line += kUpperHex[b >> 4];
    line += kUpperHex[b & 0x0f];
  };
  // A blank or tab at the end of a line may be stripped on the way, so it is taken back and
  // escaped: "end " becomes "end=20". After 74 other characters the escape no longer fits and goes
  // on a line of its own.
  auto checkLast = [&] {
    if (line.empty()) return;
    unsigned char b = static_cast<unsigned char>(line.back());
    if (b == ' ' || b == '\t') {
      line.pop_back();
      encode(b);
    }
  };
  for (unsigned char b : body) {
    bool literal = (b >= '!' && b <= '~' && b != '=') || b == ' ' || b == '\t' || b == '\n' || b == '\r';
    if (!literal) {
      encode(b);
      cr = false;
      continue;
    }
    if (b == '\n' || b == '\r') {
      if (cr && b == '\n') {
        cr = false;
        continue;
      }
      cr = b == '\r';
      checkLast();
      insertCRLF();
      continue;
    }
    if (line.size() == kLineMax - 1) softBreak();
    line += static_cast<char>(b);
    cr = false;
  }
  // The body may end without a line break; its last blank still needs the escape, and no CR LF is
  // added.
  checkLast();
  flush();
  return out;
}

std::string FormatDate(timeutil::Time t) {
  // Mail dates need the English names; strftime would take them from the process locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm {};
  localtime_r(&secs, &tm);
  // Minutes east of UTC. The sign is split off first so that quotient and remainder are both
  // positive: -210 prints as -0330.
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
  return buf;
}

Message newMessage(std::string_view sender, std::string_view receiver, std::string subject, std::string html,
                   timeutil::Time date) {
  Address from, to;
  try {
    from = ParseAddress(sender);
  } catch (const errors::Error& e) {
    throw errors::WithText("invalid sender address: " + e.Text(), e);
  }
  try {
    to = ParseAddress(receiver);
  } catch (const errors::Error& e) {
    throw errors::WithText("invalid receiver address: " + e.Text(), e);
  }
  // Checked after both addresses, so a bad address is reported first.
  if (subject.find_first_of("\r\n") != std::string::npos) throw ErrSubjectLineBreak;
  // The sender's own display name is dropped; the receiver keeps theirs.
  return Message{Address{"Kestrune", from.Addr}, to, std::move(subject), std::move(html), date};
}

// Draws a new Message-ID on every call, so two calls on the same message give different bytes.
// Encode once and reuse the result where they must match.
std::string Message::bytes() const {
  std::string id = platform::random::Hex(16);
  // Without an '@', npos + 1 wraps to 0 and the whole address is taken.
  std::string domain = From.Addr.substr(From.Addr.find('@') + 1);
  std::string out;
  out += "From: " + FormatAddress(From) + "\r\n";
  out += "To: " + FormatAddress(To) + "\r\n";
  out += "Subject: " + EncodeHeaderWord(Subject) + "\r\n";
  out += "Date: " + FormatDate(Date) + "\r\n";
  out += "Message-ID: <" + id + "@" + domain + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/html; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: quoted-printable\r\n";
  out += "\r\n";
  out += QuotedPrintable(HTML);
  return out;
}

// A text "Subject" in the data wins even over a template listed here, and even when empty; a value
// of another type is ignored. Line breaks are not checked here but in newMessage.
std::string subjectFor(std::string_view templateName, const json::Object& data) {
  if (auto it = data.find(kSubjectKey); it != data.end() && it->second.IsString()) return it->second.AsString();
  static const std::vector<std::pair<std::string_view, std::string_view>> subjects = {
      {"verification", "Verify your Kestrune account"},
      {"password-reset", "Reset your Kestrune password"},
      {"verify-new-email", "Confirm your new Kestrune email address"},
      {"email-change-notice", "Your Kestrune email address change was requested"},
      {"passkey-added", "A passkey was added to your account"},
      {"passkey-removed", "A passkey was removed from your account"},
      {"account-deleted", "Your Kestrune account has been deleted"},
  };
  for (const auto& [name, subject] : subjects) {
    if (name == templateName) return std::string(subject);
  }
  return "Kestrune | Action required";
}

}  // namespace kestrune::infrastructure::mailer
