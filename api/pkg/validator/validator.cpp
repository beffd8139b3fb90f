/*
 * Checks request records against the rule tags they list for their fields and collects the
 * failures. A record's fields go from check to checkRecord, which parses each field's tags and
 * passes them to traverse; that runs the rules in tag order and calls back into itself for list
 * elements and into checkRecord for nested records. Rules are looked up by name in rules_, which
 * the constructor fills and RegisterValidation extends. Bad input ends up as FieldErrors in the
 * result, while a wrong tag or parameter throws through misuse.
 */
#include "api/pkg/validator/validator.h"

#include <cmath>
#include <set>

#include "platform/text/text.h"

namespace kestrune::api::pkg::validator {

namespace text = platform::text;

namespace {

// Being noreturn, it lets the callers below end a branch without a return value.
[[noreturn]] void misuse(const std::string& what) { throw errors::New("validator: " + what); }

bool hasValue(const Value& v) {
  if (v.kind == Value::Kind::Nil) return false;
  // An optional that is present counts even when it holds a zero: optional 0 has a value, plain 0
  // does not.
  if (v.pointer) return true;
  switch (v.kind) {
    case Value::Kind::String:
      return !v.text.empty();
    case Value::Kind::Int:
      return v.i != 0;
    case Value::Kind::Uint:
      return v.u != 0;
    case Value::Kind::Float:
      return v.f != 0;
    case Value::Kind::Bool:
      return v.b;
    case Value::Kind::List:
      return v.length > 0;
    case Value::Kind::Record:
    case Value::Kind::Nil:
      return true;
  }
  return true;
}

int64_t intParam(std::string_view tag, std::string_view p) {
  try {
    return text::ParseInt(p);
  } catch (const errors::Error&) {
    misuse("bad parameter of " + std::string(tag) + ": " + std::string(p));
  }
}

uint64_t uintParam(std::string_view tag, std::string_view p) {
  try {
    return text::ParseUint(p);
  } catch (const errors::Error&) {
    misuse("bad parameter of " + std::string(tag) + ": " + std::string(p));
  }
}

double floatParam(std::string_view tag, std::string_view p) {
  std::string s(p);
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // The whole parameter must be consumed, so "1.5x" is refused instead of being read as 1.5.
  if (s.empty() || end != s.c_str() + s.size()) misuse("bad parameter of " + std::string(tag) + ": " + s);
  return d;
}

// The comparison of a field with the tag's parameter: texts by character
// count, lists by length, numbers by value. Gives -1, 0 or 1.
int compareMeasure(std::string_view tag, const Value& v, std::string_view param) {
  // For min=3 the text "ab" compares 2 with 3 and gives -1, so the rule, which wants 0 or more,
  // fails.
  auto cmp = [](auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); };
  switch (v.kind) {
    case Value::Kind::String:
      // The count is made signed to match the parsed parameter; mixing signs would turn a negative
      // parameter into a huge one.
      return cmp(static_cast<int64_t>(text::RuneCount(v.text)), intParam(tag, param));
    case Value::Kind::List:
      return cmp(static_cast<int64_t>(v.length), intParam(tag, param));
    case Value::Kind::Int:
      return cmp(v.i, intParam(tag, param));
    case Value::Kind::Uint:
      return cmp(v.u, uintParam(tag, param));
    case Value::Kind::Float:
      return cmp(v.f, floatParam(tag, param));
    default:
      misuse("tag " + std::string(tag) + " cannot check this field");
  }
}

bool equalsParam(std::string_view tag, const Value& v, std::string_view param) {
  switch (v.kind) {
    case Value::Kind::String:
      return v.text == param;
    case Value::Kind::Bool:
      try {
        return v.b == text::ParseBool(param);
      } catch (const errors::Error&) {
        misuse("bad parameter of " + std::string(tag) + ": " + std::string(param));
      }
    default:
      // Lists and numbers share the measure of min and max, so eq=2 on a list asks for two
      // elements.
      return compareMeasure(tag, v, param) == 0;
  }
}

// "a b 'c d'" -> a, b, c d.
std::vector<std::string> oneOfValues(std::string_view param) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < param.size()) {
    if (param[i] == ' ') {
      i++;
      continue;
    }
    // A quoted value runs to the next quote and may hold spaces. Without a closing quote the text
    // is taken as plain words, quote included: "'a b" gives 'a and b.
    if (param[i] == '\'') {
      auto close = param.find('\'', i + 1);
      if (close != std::string_view::npos) {
        out.emplace_back(param.substr(i + 1, close - i - 1));
        i = close + 1;
        continue;
      }
    }
    auto end = param.find(' ', i);
    if (end == std::string_view::npos) end = param.size();
    out.emplace_back(param.substr(i, end - i));
    i = end;
  }
  return out;
}

bool isOneOf(const FieldLevel& fl) {
  const Value& v = fl.Field();
  // Numeric options are parsed as they are reached, so a malformed one after the match goes
  // unnoticed.
  for (const auto& option : oneOfValues(fl.Param())) {
    switch (v.kind) {
      case Value::Kind::String:
        if (v.text == option) return true;
        break;
      case Value::Kind::Int:
        if (v.i == intParam("oneof", option)) return true;
        break;
      case Value::Kind::Uint:
        if (v.u == uintParam("oneof", option)) return true;
        break;
      default:
        misuse("tag oneof cannot check this field");
    }
  }
  return false;
}

// An element as a key of its kind and value. Built by appending: GCC 12
// warns falsely (-Wrestrict, -Wmaybe-uninitialized) on a literal added to or
// assigned to these strings at -O2 and above.
std::string uniqueKey(char kind, std::string_view value) {
  std::string key;
  key.reserve(value.size() + 1);
  key.push_back(kind);
  key.append(value);
  return key;
}

bool isUnique(const FieldLevel& fl) {
  const Value& v = fl.Field();
  if (v.kind != Value::Kind::List) misuse("tag unique needs a list");
  // Each key starts with a letter for its kind, so an absent element and an empty text stay
  // distinct. Signed and unsigned integers share a letter and compare by value. Two absent
  // elements count as a repeat, and an empty list passes.
  std::set<std::string> seen;
  for (size_t i = 0; i < v.length; i++) {
    Value e = v.element(i);
    std::string key;
    switch (e.kind) {
      case Value::Kind::String:
        key = uniqueKey('s', e.text);
        break;
      case Value::Kind::Int:
        key = uniqueKey('i', std::to_string(e.i));
        break;
      case Value::Kind::Uint:
        key = uniqueKey('i', std::to_string(e.u));
        break;
      case Value::Kind::Float:
        key = uniqueKey('f', std::to_string(e.f));
        break;
      case Value::Kind::Bool:
        key = uniqueKey('b', e.b ? "1" : "0");
        break;
      case Value::Kind::Nil:
        key = uniqueKey('n', "");
        break;
      default:
        misuse("tag unique cannot compare these elements");
    }
    if (!seen.insert(std::move(key)).second) return false;
  }
  return true;
}

}  // namespace

std::string FieldError::Text() const {
  return "Key: '" + Namespace + "' Error:Field validation for '" + Field + "' failed on the '" + Tag + "' tag";
}

std::string ValidationErrors::Message() const {
  std::string out;
  for (size_t i = 0; i < failures_.size(); i++) {
    if (i) out += "\n";
    out += failures_[i].Text();
  }
  return out;
}

const Value* FieldLevel::Sibling(std::string_view name) const {
  if (!parent_) return nullptr;
  // Names are compared as they were passed to Add. The pointer leads into the parent's entries and
  // is good only as long as those are.
  for (const auto& e : parent_->entries()) {
    if (e.name == name) return &e.value;
  }
  return nullptr;
}

// The built-in tags use the same registration as custom ones, so registering a name again replaces
// its rule.
Validator::Validator() {
  RegisterValidation("required", [](const FieldLevel& fl) { return hasValue(fl.Field()); });
  // Required only while the named field of the same record is empty.
  RegisterValidation(
      "required_without",
      [](const FieldLevel& fl) {
        // A name that matches no field gives null, which makes this field required. The rule runs
        // on absent values because an absent field is fine once the other one is filled.
        const Value* other = fl.Sibling(text::TrimSpace(fl.Param()));
        if (other && hasValue(*other)) return true;
        return hasValue(fl.Field());
      },
      true);
  RegisterValidation("min", [](const FieldLevel& fl) { return compareMeasure("min", fl.Field(), fl.Param()) >= 0; });
  RegisterValidation("max", [](const FieldLevel& fl) { return compareMeasure("max", fl.Field(), fl.Param()) <= 0; });
  RegisterValidation("len", [](const FieldLevel& fl) { return compareMeasure("len", fl.Field(), fl.Param()) == 0; });
  RegisterValidation("gt", [](const FieldLevel& fl) { return compareMeasure("gt", fl.Field(), fl.Param()) > 0; });
  RegisterValidation("gte", [](const FieldLevel& fl) { return compareMeasure("gte", fl.Field(), fl.Param()) >= 0; });
  RegisterValidation("lt", [](const FieldLevel& fl) { return compareMeasure("lt", fl.Field(), fl.Param()) < 0; });
  RegisterValidation("lte", [](const FieldLevel& fl) { return compareMeasure("lte", fl.Field(), fl.Param()) <= 0; });
  RegisterValidation("eq", [](const FieldLevel& fl) { return equalsParam("eq", fl.Field(), fl.Param()); });
  RegisterValidation("ne", [](const FieldLevel& fl) { return !equalsParam("ne", fl.Field(), fl.Param()); });
  RegisterValidation("oneof", isOneOf);
  RegisterValidation("unique", isUnique);
}

void Validator::RegisterValidation(std::string tag, Rule rule, bool runsOnAbsent) {
  // traverse handles these two names itself before it looks up a rule, so a rule registered under
  // them would not run.
  if (tag.empty() || tag == "omitempty" || tag == "dive") misuse("reserved tag " + tag);
  rules_[std::move(tag)] = Registered{std::move(rule), runsOnAbsent};
}

std::vector<Validator::Tag> Validator::parseTags(std::string_view tags) {
  std::vector<Tag> out;
  if (tags.empty()) return out;
  // "required,max=100" becomes required with no parameter and max with "100". The comma splits
  // first, so a parameter cannot hold one; after the first "=" further ones belong to the
  // parameter.
  for (const auto& part : text::Split(tags, ",")) {
    if (part.empty()) misuse("empty tag in \"" + std::string(tags) + "\"");
    auto eq = part.find('=');
    if (eq == std::string::npos) {
      out.push_back(Tag{part, ""});
    } else {
      out.push_back(Tag{part.substr(0, eq), part.substr(eq + 1)});
    }
  }
  return out;
}

const Validator::Registered& Validator::lookup(const std::string& name) const {
  auto it = rules_.find(name);
  if (it == rules_.end()) misuse("undefined tag '" + name + "'");
  return it->second;
}

errors::Error Validator::check(const std::string& recordName, const Fields& fields) const {
  std::vector<FieldError> failures;
  checkRecord(fields, recordName + ".", failures);
  if (failures.empty()) return {};
  return errors::Make<ValidationErrors>(std::move(failures));
}

void Validator::checkRecord(const Fields& fields, const std::string& ns, std::vector<FieldError>& out) const {
  for (const auto& e : fields.entries()) {
    // The tag "-" skips the field altogether. Empty tags do not: a nested record without tags is
    // still descended into.
    if (e.tags == "-") continue;
    traverse(fields, ns, e.name, e.value, parseTags(e.tags), 0, out);
  }
}

// Applies the tags from index from onwards to one value and stops at its first failing tag, so a
// value adds at most one failure of its own. Elements and nested fields add theirs separately.
void Validator::traverse(const Fields& parent, const std::string& ns, const std::string& name, const Value& value,
                         const std::vector<Tag>& tags, size_t from, std::vector<FieldError>& out) const {
  auto fail = [&](const Tag& t) { out.push_back(FieldError{ns + name, name, t.name, t.param}); };
  size_t i = from;
  // An absent value is decided by its first tag alone, unless that tag's rule accepts absent
  // values; then the loop below runs as usual.
  if (value.kind == Value::Kind::Nil) {
    if (i >= tags.size()) return;
    const Tag& first = tags[i];
    if (first.name == "omitempty") return;
    if (first.name == "dive" || !lookup(first.name).runsOnAbsent) {
      fail(first);
      return;
    }
  }
  // A nested record is always checked; "required" on it says nothing more.
  if (value.kind == Value::Kind::Record && i < tags.size() && tags[i].name == "required") i++;
  for (; i < tags.size(); i++) {
    const Tag& t = tags[i];
    if (t.name == "omitempty") {
      // An empty value ends the checks here without a failure, and the tags after this one are not
      // run.
      if (!hasValue(value)) return;
      continue;
    }
    if (t.name == "dive") {
      if (value.kind != Value::Kind::List) misuse("dive on a field that is not a list: " + name);
      for (size_t k = 0; k < value.length; k++) {
        // With "required,dive,max=5" the dive is at index 1, so elements start at index 2 and see
        // max=5 alone. They keep the list's parent, so a sibling lookup searches the record that
        // holds the list.
        traverse(parent, ns, name + "[" + std::to_string(k) + "]", value.element(k), tags, i + 1, out);
      }
      return;
    }
    FieldLevel fl(value, t.param, &parent);
    if (!lookup(t.name).rule(fl)) {
      fail(t);
      return;
    }
  }
  // Reached once the record's own tags have passed. The nested fields become the parent for its
  // rules, and the namespace grows with it: "PostSetup." and Sites[0] give "PostSetup.Sites[0].".
  if (value.kind == Value::Kind::Record) {
    Fields nested;
    value.describe(nested);
    checkRecord(nested, ns + name + ".", out);
  }
}

bool IsUsernameRejection(const errors::Error& err) {
  const auto* failures = errors::As<ValidationErrors>(err);
  if (!failures) return false;
  for (const auto& f : failures->Failures()) {
    // Goes by the tag, not the field's name. A field that failed an earlier tag, such as
    // "required", was never asked for this one and does not count.
    if (f.Tag == "username") return true;
  }
  return false;
}

}  // namespace kestrune::api::pkg::validator
