/*
 * Turns a query written with ? marks into the text and flat argument list for one dialect:
 * numbered $1, $2 on PostgreSQL, plain ? elsewhere, with a list argument spread into one
 * placeholder per item. Rebind makes a single pass from left to right, and the skip helpers carry
 * it over quoted text so that a ? inside is not taken for an argument. Text between marks is
 * copied only when the next mark or the end is reached.
 */
#include <string>

#include "platform/sql/sql.h"

namespace kestrune::platform::sql {

namespace {

// Bytes from 0x80 up count as name characters, so a UTF-8 letter does not end a name. The cast
// matters because char may be signed.
bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Index just past the quoted run that starts at s[i] (the opening quote),
// with the quote doubled inside for itself; with backslash escapes too when
// `backslash` is set. An unterminated run ends with the text.
size_t SkipQuoted(std::string_view s, size_t i, char quote, bool backslash) {
  size_t j = i + 1;
  while (j < s.size()) {
    char c = s[j];
    if (backslash && c == '\\') {
      // This may step past the end after a trailing backslash; the loop then stops and the text's
      // size is returned.
      j += 2;
      continue;
    }
    if (c == quote) {
      if (j + 1 < s.size() && s[j + 1] == quote) {
        j += 2;
        continue;
      }
      return j + 1;
    }
    j++;
  }
  return s.size();
}

// PostgreSQL dollar quoting: $tag$ ... $tag$ (tag possibly empty). Returns i
// when s[i] does not open one.
size_t SkipDollarQuoted(std::string_view s, size_t i) {
  size_t j = i + 1;
  while (j < s.size() && IsIdentChar(s[j]) && !(j == i + 1 && s[j] >= '0' && s[j] <= '9')) j++;
  // A digit cannot start a tag, so for $1 the scan stops at once on the 1 and i comes back
  // unchanged.
  if (j >= s.size() || s[j] != '$') return i;
  // The tag keeps both dollar signs: in $a$x$a$ it is $a$, found again at 4, and the result is 7.
  std::string_view tag = s.substr(i, j - i + 1);
  size_t end = s.find(tag, j + 1);
  if (end == std::string_view::npos) return s.size();
  return end + tag.size();
}

void AppendPlaceholder(Dialect dialect, std::string& out, size_t& n) {
  n++;
  if (dialect == Dialect::kPostgres) {
    out.push_back('$');
    out += std::to_string(n);
  } else {
    out.push_back('?');
  }
}

}  // namespace

// On PostgreSQL, "a = ? AND b IN (?)" with 7 and the list 8, 9 becomes "a = $1 AND b IN ($2, $3)".
// args_out receives pointers, not copies, so args must outlive its use. After a throw the outputs
// may be partly filled.
void Rebind(Dialect dialect, std::string_view query, std::span<const Value> args, std::string& query_out,
            std::vector<const Value*>& args_out) {
  query_out.clear();
  args_out.clear();
  bool has_list = false;
  for (const auto& a : args) {
    if (a.kind() == Value::Kind::kList) {
      has_list = true;
      break;
    }
  }
  if (!has_list && dialect != Dialect::kPostgres) {
    // "?" is the client's own placeholder here; the client checks the count.
    query_out.assign(query);
    for (const auto& a : args) args_out.push_back(&a);
    return;
  }
  const bool mysql = dialect == Dialect::kMySQL;
  size_t next_arg = 0;  // index into args
  size_t n = 0;         // placeholders written
  size_t copied = 0;    // query[0, copied) is already in query_out
  const bool rewrite = has_list || dialect == Dialect::kPostgres;
  size_t i = 0;
  while (i < query.size()) {
    char c = query[i];
    switch (c) {
      case '\'': {
        // PostgreSQL's E'...' strings take backslash escapes.
        bool escapes =
            mysql || (dialect == Dialect::kPostgres && i > 0 && (query[i - 1] == 'E' || query[i - 1] == 'e') &&
                      (i == 1 || !IsIdentChar(query[i - 2])));
        i = SkipQuoted(query, i, '\'', escapes);
        continue;
      }
      case '"':
        i = SkipQuoted(query, i, '"', mysql);
        continue;
      case '`':
        i = SkipQuoted(query, i, '`', false);
        continue;
      case '-':
        if (i + 1 < query.size() && query[i + 1] == '-') {
          size_t e = query.find('\n', i);
          i = e == std::string_view::npos ? query.size() : e + 1;
          continue;
        }
        break;
      case '#':
        if (mysql) {
          size_t e = query.find('\n', i);
          i = e == std::string_view::npos ? query.size() : e + 1;
          continue;
        }
        break;
      case '/':
        if (i + 1 < query.size() && query[i + 1] == '*') {
          size_t e = query.find("*/", i + 2);
          i = e == std::string_view::npos ? query.size() : e + 2;
          continue;
        }
        break;
      case '$':
        // A dollar sign after a name character belongs to that name, as in a$b$, and opens no
        // quote.
        if (dialect == Dialect::kPostgres && (i == 0 || !IsIdentChar(query[i - 1]))) {
          size_t e = SkipDollarQuoted(query, i);
          if (e != i) {
            i = e;
            continue;
          }
        }
        break;
      case '[':
        if (dialect == Dialect::kSQLite) {
          size_t e = query.find(']', i);
          i = e == std::string_view::npos ? query.size() : e + 1;
          continue;
        }
        break;
      case '?': {
        // Marks beyond the arguments are still counted, so three marks with one argument report
        // "expected 3 arguments, got 1".
        if (next_arg >= args.size()) {
          next_arg++;
          i++;
          continue;
        }
        const Value& a = args[next_arg++];
        if (rewrite) {
          query_out.append(query.substr(copied, i - copied));
          if (a.kind() == Value::Kind::kList) {
            const auto& items = a.list();
            if (items.empty()) {
              // An empty list would leave "IN ()", a syntax error on PostgreSQL and MySQL; "x IN
              // (NULL)" is never true. No number is used up.
              query_out += "NULL";
            }
            for (size_t k = 0; k < items.size(); k++) {
              if (items[k].kind() == Value::Kind::kList) throw errors::New("sql: a list argument holds a list");
              if (k) query_out += ", ";
              AppendPlaceholder(dialect, query_out, n);
              args_out.push_back(&items[k]);
            }
          } else {
            AppendPlaceholder(dialect, query_out, n);
            args_out.push_back(&a);
          }
          copied = i + 1;
        } else {
          args_out.push_back(&a);
        }
        i++;
        continue;
      }
      default:
        break;
    }
    i++;
  }
  if (next_arg != args.size()) {
    throw errors::New("sql: expected " + std::to_string(next_arg) + " arguments, got " + std::to_string(args.size()));
  }
  if (rewrite) {
    // Adds the text after the last mark, or the whole query if there was none.
    query_out.append(query.substr(copied));
  } else {
    query_out.assign(query);
  }
}

}  // namespace kestrune::platform::sql
