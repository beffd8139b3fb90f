// Writes the embedded documentation (the index, the full text, the Markdown
// pages and the OpenAPI description) from the routes of the routers and the
// descriptions kept beside each handler family.
//
//   kestrune_docgen SOURCE_DIR OUTPUT_DIR
//
// The route list comes from the routers themselves, so a route nobody has
// described yet still appears, with what its chain tells (permission, API
// keys, session). Descriptions are the docs.json files under
// api/handlers/*/; hand-written pages are tools/docgen/pages/*.md.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/pkg/response/response.h"
#include "api/routes.h"
#include "platform/json/json.h"

namespace fs = std::filesystem;
namespace json = kestrune::platform::json;
namespace response = kestrune::api::pkg::response;

namespace {

// Binary mode keeps line endings as they are. A file that cannot be opened throws, which main
// turns into exit status 1; an empty file gives an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces earlier content and makes missing parent folders. The check after the write covers a
// failed open too, since a stream that did not open stays failed.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Keys go through the JSON writer so that quotes and backslashes in them are escaped.
std::string Quote(std::string_view s) {
  json::Writer w;
  w.String(s);
  return w.Take();
}

// Two-space indented JSON; small scalar arrays stay on one line.
void Pretty(const json::Value& v, int indent, std::string& out) {
  // indent is the column of the line on which the value starts: members sit two further in, and
  // the closing bracket returns to indent. The caller has already written what precedes the value,
  // so nothing is padded at the start.
  std::string pad(static_cast<size_t>(indent + 2), ' ');
  switch (v.kind()) {
    case json::Value::Kind::Object: {
      const auto& o = v.AsObject();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& [k, x] : o) {
        if (!first) out += ",\n";
        first = false;
        out += pad + Quote(k) + ": ";
        Pretty(x, indent + 2, out);
      }
      out += "\n" + std::string(static_cast<size_t>(indent), ' ') + "}";
      return;
    }
    case json::Value::Kind::Array: {
      const auto& a = v.AsArray();
      // One object or array among the elements spreads the whole array over several lines.
      bool flat = std::all_of(a.begin(), a.end(), [](const json::Value& x) { return !x.IsObject() && !x.IsArray(); });
      if (a.empty() || flat) {
        out += "[";
        for (size_t i = 0; i < a.size(); ++i) {
          if (i) out += ", ";
          Pretty(a[i], indent, out);
        }
        out += "]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ",\n";
        out += pad;
        Pretty(a[i], indent + 2, out);
      }
      out += "\n" + std::string(static_cast<size_t>(indent), ' ') + "]";
      return;
    }
    default: {
      json::Writer w;
      w.Write(v);
      out += w.Take();
    }
  }
}

std::string PrettyText(const json::Value& v) {
  std::string out;
  Pretty(v, 0, out);
  return out + "\n";
}

// Gives the names between braces in path order: "/v1/content/{key}/{id}" yields key and id.
std::vector<std::string> PathParams(const std::string& path) {
  std::vector<std::string> out;
  for (size_t i = path.find('{'); i != std::string::npos; i = path.find('{', i + 1)) {
    out.push_back(path.substr(i + 1, path.find('}', i) - i - 1));
  }
  return out;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Builds camel case from method and path: an opening brace becomes "By", and any other character
// that is no letter or digit only capitalises the next one. GET "/v1/site/{id}" gives getSiteById;
// GET "/v1" has nothing to add and becomes getRoot.
std::string OperationID(const std::string& method, const std::string& path) {
  std::string id = Lower(method);
  bool up = true;
  for (size_t i = 3; i < path.size(); ++i) {  // after "/v1"
    char c = path[i];
    if (c == '{') {
      id += "By";
      up = true;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      up = true;
      continue;
    }
    id += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return id == Lower(method) ? id + "Root" : id;
}

// Null stands both for a missing key and for a value that is no object, so callers can look into
// the null doc of an undescribed route without checking first.
const json::Value* Member(const json::Value& v, std::string_view key) { return v.IsObject() ? v.Find(key) : nullptr; }

// A member that is not a string counts as missing and gives the fallback.
std::string Text(const json::Value& v, std::string_view key, std::string fallback = "") {
  const auto* m = Member(v, key);
  return m && m->IsString() ? m->AsString() : fallback;
}

// One route with its description, when one was written.
struct Operation {
  kestrune::api::DescribedRoute route;
  std::string path;  // public form
  std::string tag;
  json::Value doc;  // the route's entry in docs.json, or null
};

struct Area {
  std::string name;  // folder name
  json::Value doc;
};

const char* kErrorText = "A plain-text error: a snake_case code or a sentence, then a line feed.";

json::Value Ref(const std::string& schema) { return json::Object{{"$ref", "#/components/schemas/" + schema}}; }

// A schema given in docs.json: a name of a component or an inline schema.
json::Value SchemaOf(const json::Value& v) {
  if (v.IsString()) return Ref(v.AsString());
  return v;
}

// A permission checked per content type: the type the path names, or the
// article type for the article and story routes.
std::string TypeScopeText(const std::string& path) {
  // Both texts begin with a space so that they can be appended to a sentence; MarkdownOf cuts that
  // first character off again.
  return path.find("{key}") != std::string::npos ? " for the content type of the path"
                                                 : " for the content type `article`";
}

// Joins two sources: the route's flags give the access text, the security entry and the standard
// errors, while docs.json gives the rest. With a null doc the operation still gets a summary made
// of method and path, its path parameters and a response.
json::Value BuildOperation(const Operation& op) {
  const auto& r = op.route;
  json::Object o;
  o["operationId"] = OperationID(r.Method, op.path);
  o["tags"] = json::Array{op.tag};
  std::string summary = Text(op.doc, "summary", r.Method + " " + op.path);
  o["summary"] = summary;
  std::string description = Text(op.doc, "description");
  std::string access;
  if (!r.Permission.empty()) {
    access = "Needs the permission `" + r.Permission + "`";
    if (r.PermissionScope == "all") access += " with the scope `all`";
    if (r.PermissionScope == "type") access += TypeScopeText(op.path);
    access += ".";
  } else if (r.SignedIn) {
    access = "Needs a signed-in, verified caller.";
  } else {
    access = "Needs no credentials.";
  }
  if (r.SessionOnly) access += " Refuses API keys: call it from a browser session.";
  // The access sentence is added in either case, so a written description need not repeat it.
  o["description"] = description.empty() ? access : description + "\n\n" + access;
  if (r.AcceptsAPIKey && !r.SignedIn && r.Permission.empty()) {
    // Open to anonymous readers as well: the empty requirement says so.
    o["security"] =
        json::Array{json::Object{{"apiKey", json::Array{}}}, json::Object{{"session", json::Array{}}}, json::Object{}};
  } else if (r.AcceptsAPIKey) {
    // The entries of this array are alternatives: a key or a session is enough, not both together.
    o["security"] = json::Array{json::Object{{"apiKey", json::Array{}}}, json::Object{{"session", json::Array{}}}};
  } else if (r.SignedIn) {
    o["security"] = json::Array{json::Object{{"session", json::Array{}}}};
  } else {
    o["security"] = json::Array{json::Object{}};
  }
  // Also set for a signed-in route that takes no API keys, even when it is not marked SessionOnly.
  if (r.SessionOnly || (r.SignedIn && !r.AcceptsAPIKey)) o["x-session-only"] = true;
  if (!r.Permission.empty()) o["x-permission"] = r.Permission;

  json::Array params;
  std::set<std::string> documented;
  if (const auto* ps = Member(op.doc, "parameters"); ps && ps->IsArray()) {
    for (const auto& p : ps->AsArray()) {
      json::Object q;
      q["name"] = Text(p, "name");
      q["in"] = Text(p, "in", "query");
      // OpenAPI demands "required": true for path parameters, so docs.json has no say in it. The
      // name is noted so that the loop over PathParams does not add the parameter a second time.
      if (q["in"].AsString() == "path") {
        q["required"] = true;
        documented.insert(Text(p, "name"));
      } else if (const auto* req = Member(p, "required")) {
        q["required"] = *req;
      }
      if (auto d = Text(p, "description"); !d.empty()) q["description"] = d;
      const auto* s = Member(p, "schema");
      q["schema"] = s ? SchemaOf(*s) : json::Value(json::Object{{"type", "string"}});
      params.push_back(json::Value(std::move(q)));
    }
  }
  // OpenAPI wants a parameter for each placeholder of the path. With "/v1/x/{key}/{id}" and only
  // key described, id is added as a required string.
  for (const auto& name : PathParams(op.path)) {
    if (documented.count(name)) continue;
    params.push_back(
        json::Object{{"name", name}, {"in", "path"}, {"required", true}, {"schema", json::Object{{"type", "string"}}}});
  }
  if (!params.empty()) o["parameters"] = params;

  if (const auto* body = Member(op.doc, "body")) {
    std::string type = Text(*body, "content", "application/json");
    const auto* required = Member(*body, "required");
    // A body counts as required unless docs.json holds a plain false.
    json::Object rb{{"required", required && required->IsBool() ? required->AsBool() : true},
                    {"content", json::Object{{type, json::Object{{"schema", SchemaOf(*Member(*body, "schema"))}}}}}};
    if (auto d = Text(*body, "description"); !d.empty()) rb["description"] = d;
    o["requestBody"] = json::Value(std::move(rb));
  }

  json::Object responses;
  if (const auto* rs = Member(op.doc, "responses"); rs && rs->IsObject()) {
    for (const auto& [status, resp] : rs->AsObject()) {
      json::Object out{{"description", Text(resp, "description", "Success.")}};
      if (const auto* s = Member(resp, "schema")) {
        out["content"] =
            json::Object{{Text(resp, "content", "application/json"), json::Object{{"schema", SchemaOf(*s)}}}};
      }
      responses[status] = json::Value(std::move(out));
    }
  }
  // OpenAPI has one response per status while docs.json lists errors singly, so the texts are
  // gathered by status first.
  std::map<std::string, std::vector<std::string>> errors;
  if (const auto* es = Member(op.doc, "errors"); es && es->IsArray()) {
    for (const auto& e : es->AsArray()) {
      errors[std::to_string(static_cast<int>(Member(e, "status")->AsNumber()))].push_back(Text(e, "text"));
    }
  }
  // These follow from the route's flags, so docs.json needs no entry for them.
  if (r.SignedIn) errors["401"].emplace_back(response::LoginRequired);
  if (!r.Permission.empty()) errors["403"].emplace_back(response::MissingPermission);
  if (r.SessionOnly) errors["403"].emplace_back(response::SessionRequired);
  if (r.AcceptsAPIKey) errors["429"].emplace_back(response::TooManyRequests);
  for (auto& [status, texts] : errors) {
    // A status described under "responses" wins, and the error texts gathered for it are not used.
    if (responses.count(status)) continue;
    std::sort(texts.begin(), texts.end());
    // unique drops only equal neighbours, hence the sort. A text in docs.json that repeats a
    // standard one thus appears once, and two different texts are joined as "a Or: b".
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    std::string d;
    for (const auto& t : texts) d += (d.empty() ? "" : " Or: ") + t;
    responses[status] = json::Object{{"description", d},
                                     {"content", json::Object{{"text/plain", json::Object{{"schema", Ref("Error")}}}}}};
  }
  // Only the first digit of a status counts: 200 or 302 is an answer, while a route with nothing
  // but errors gets a "default" entry to stand for its normal answer.
  if (responses.empty() || std::none_of(responses.begin(), responses.end(),
                                        [](const auto& kv) { return kv.first[0] == '2' || kv.first[0] == '3'; })) {
    responses["default"] = json::Object{{"description", "The answer of the route."}};
  }
  o["responses"] = json::Value(std::move(responses));
  return json::Value(std::move(o));
}

// "{{BASE_URL}}" and placeholders such as "{id}" stay in the command as text; nothing here fills
// them in. The method is named only when it is not GET.
std::string CurlExample(const Operation& op) {
  std::string s = "curl";
  if (op.route.Method != "GET") s += " -X " + op.route.Method;
  std::string path = op.path;
  s += " \"{{BASE_URL}}" + path + "\"";
  if (op.route.AcceptsAPIKey) s += " \\\n  -H \"Authorization: Bearer $KESTRUNE_API_KEY\"";
  if (const auto* ex = Member(op.doc, "example")) {
    json::Writer w;
    w.Write(*ex);
    s += " \\\n  -H \"Content-Type: application/json\" \\\n  -d '" + w.Take() + "'";
  }
  return s;
}

// A schema's type as a reader sees it: "string (date-time)", "array of
// `Byline`", "`Schedule` or null".
std::string TypeText(const json::Value& s) {
  // A reference is shown by its last part and not followed: "#/components/schemas/Byline" reads as
  // Byline in code quotes. Whatever stands beside the reference is ignored.
  if (const auto* ref = Member(s, "$ref"); ref && ref->IsString()) {
    std::string name = ref->AsString();
    return "`" + name.substr(name.rfind('/') + 1) + "`";
  }
  for (const char* key : {"oneOf", "anyOf"}) {
    if (const auto* alts = Member(s, key); alts && alts->IsArray()) {
      std::string out;
      for (const auto& a : alts->AsArray()) out += (out.empty() ? "" : " or ") + TypeText(a);
      return out;
    }
  }
  std::string type;
  if (const auto* t = Member(s, "type")) {
    if (t->IsString()) {
      type = t->AsString();
    } else if (t->IsArray()) {
      // A schema may list several types: ["string", "null"] reads "string or null".
      for (const auto& x : t->AsArray()) type += (type.empty() ? "" : " or ") + x.AsString();
    }
  }
  if (type.empty()) return "any";
  if (type.starts_with("array")) {
    if (const auto* items = Member(s, "items"); items && !items->AsObject().empty()) {
      // Only the leading word "array", five characters, is replaced, so the rest survives:
      // ["array", "null"] with items of type string reads "array of string or null".
      type = "array of " + TypeText(*items) + type.substr(5);
    }
  }
  if (auto f = Text(s, "format"); !f.empty()) type += " (" + f + ")";
  auto bound = [&](const char* key) -> std::string {
    const auto* v = Member(s, key);
    return v && v->IsNumber() ? std::to_string(static_cast<int64_t>(v->AsNumber())) : "";
  };
  // Limits of 1 and 200 read ", 1 to 200 characters". With one of them missing the text becomes
  // "at most" or "at least".
  if (auto lo = bound("minLength"), hi = bound("maxLength"); !lo.empty() || !hi.empty()) {
    type += !lo.empty() && !hi.empty() ? ", " + lo + " to " + hi + " characters"
            : !hi.empty()              ? ", at most " + hi + " characters"
                                       : ", at least " + lo + " characters";
  }
  if (auto lo = bound("minimum"), hi = bound("maximum"); !lo.empty() || !hi.empty()) {
    type += !lo.empty() && !hi.empty() ? ", " + lo + " to " + hi : !hi.empty() ? ", at most " + hi : ", at least " + lo;
  }
  if (const auto* e = Member(s, "enum"); e && e->IsArray()) {
    std::string list;
    for (const auto& x : e->AsArray()) {
      json::Writer w;
      // Written as JSON, so text values keep their quotes and can be told from numbers.
      w.Write(x);
      list += (list.empty() ? "" : ", ") + w.Take();
    }
    type += ", one of " + list;
  }
  return type;
}

// The members of an object schema, with those of its allOf parts, as a list.
// Members of an inline object (or of the inline objects of an array) are
// listed beneath their member, indented.
void FieldList(const json::Value& schema, const json::Value& schemas, std::ostringstream& m, int depth = 0,
               const std::string& indent = "") {
  // Each step into a reference, an allOf part or a nested object adds one to depth. The limit ends
  // the walk through schemas that refer back to themselves; members further down are left out.
  if (depth > 4) return;
  if (const auto* ref = Member(schema, "$ref"); ref && ref->IsString()) {
    std::string name = ref->AsString().substr(ref->AsString().rfind('/') + 1);
    // A name without a schema lists nothing.
    if (const auto* target = Member(schemas, name)) FieldList(*target, schemas, m, depth + 1, indent);
    return;
  }
  if (const auto* parts = Member(schema, "allOf"); parts && parts->IsArray()) {
    // Members of the parts come before the schema's own and at the same indent, so together they
    // read as one record.
    for (const auto& part : parts->AsArray()) FieldList(part, schemas, m, depth + 1, indent);
  }
  const auto* props = Member(schema, "properties");
  if (!props || !props->IsObject()) return;
  std::set<std::string> required;
  if (const auto* r = Member(schema, "required"); r && r->IsArray()) {
    for (const auto& x : r->AsArray()) required.insert(x.AsString());
  }
  for (const auto& [name, prop] : props->AsObject()) {
    m << indent << "- `" << name << "` " << TypeText(prop) << (required.count(name) ? ", required" : "");
    if (auto d = Text(prop, "description"); !d.empty()) m << ": " << d;
    m << "\n";
    const json::Value* inner = &prop;
    // For an array the members of its items are listed. A property that is only a reference has no
    // "properties" here and is not expanded; TypeText has already named its record, which main
    // lists under Records.
    if (const auto* items = Member(prop, "items"); items && items->IsObject()) inner = items;
    if (Member(*inner, "properties")) FieldList(*inner, schemas, m, depth + 1, indent + "  ");
  }
}

// Writes a route's section from the same docs.json entry that BuildOperation uses. It lists only
// the errors named there, since main states the standard 401, 403 and 429 once at the top of the
// page. An undescribed route still gets its heading, a summary and the curl command.
std::string MarkdownOf(const Operation& op, const json::Value& schemas) {
  std::ostringstream m;
  const auto& r = op.route;
  m << "### " << r.Method << " " << op.path << "\n\n";
  m << Text(op.doc, "summary", r.Method + " " + op.path) << ".\n\n";
  if (auto d = Text(op.doc, "description"); !d.empty()) m << d << "\n\n";
  if (!r.Permission.empty())
    m << "Permission: `" << r.Permission << "`" << (r.PermissionScope == "all" ? " (scope `all`)" : "")
      << (r.PermissionScope == "type" ? " (" + TypeScopeText(op.path).substr(1) + ")" : "") << ".\n\n";
  if (const auto* ps = Member(op.doc, "parameters"); ps && ps->IsArray() && !ps->AsArray().empty()) {
    m << "Parameters:\n\n";
    for (const auto& p : ps->AsArray()) {
      m << "- `" << Text(p, "name") << "` (" << Text(p, "in", "query") << "): " << Text(p, "description") << "\n";
    }
    m << "\n";
  }
  if (const auto* body = Member(op.doc, "body")) {
    const auto* s = Member(*body, "schema");
    if (s) {
      m << "Body (" << Text(*body, "content", "application/json");
      if (s->IsString()) m << ", `" << s->AsString() << "`";
      const auto* required = Member(*body, "required");
      if (required && required->IsBool() && !required->AsBool()) m << ", optional";
      m << "):\n\n";
      // A named schema is looked up among the components and an inline one is used as it stands.
      // An unknown name leaves just the line that introduces the body.
      const json::Value* sch = s->IsString() ? Member(schemas, s->AsString()) : s;
      if (sch) {
        if (auto d = Text(*sch, "description"); !d.empty()) m << d << "\n\n";
        FieldList(*sch, schemas, m);
      }
      m << "\n";
    }
  }
  m << "```sh\n" << CurlExample(op) << "\n```\n\n";
  if (const auto* rs = Member(op.doc, "responses"); rs && rs->IsObject()) {
    m << "Responses:\n\n";
    for (const auto& [status, resp] : rs->AsObject()) {
      m << "- `" << status << "`: " << Text(resp, "description", "Success.");
      if (const auto* s = Member(resp, "schema")) m << " (" << TypeText(SchemaOf(*s)) << ")";
      m << "\n";
    }
    m << "\n";
  }
  if (const auto* es = Member(op.doc, "errors"); es && es->IsArray() && !es->AsArray().empty()) {
    m << "Errors:\n\n";
    for (const auto& e : es->AsArray()) {
      m << "- `" << static_cast<int>(Member(e, "status")->AsNumber()) << "` `" << Text(e, "text") << "`\n";
    }
    m << "\n";
  }
  return m.str();
}

}  // namespace

// Gathers the descriptions, matches them with the routes of the routers, then writes openapi.json,
// the pages and the two llms texts. A wrong number of arguments gives status 2 and an exception
// status 1; files written before the exception stay in place.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kestrune_docgen SOURCE_DIR OUTPUT_DIR\n";
    return 2;
  }
  try {
    fs::path src = argv[1];
    fs::path out = argv[2];

    std::vector<Area> areas;
    std::vector<fs::path> docFiles;
    for (const auto& e : fs::directory_iterator(src / "api" / "handlers")) {
      if (fs::exists(e.path() / "docs.json")) docFiles.push_back(e.path() / "docs.json");
    }
    // A directory is read in no fixed order. Sorting makes runs repeatable, also where two
    // families claim the same prefix, since the later file then wins each time.
    std::sort(docFiles.begin(), docFiles.end());
    // The routes the API router wires itself are described beside it.
    if (fs::exists(src / "api" / "docs.json")) docFiles.insert(docFiles.begin(), src / "api" / "docs.json");
    json::Object schemas;
    std::map<std::string, std::pair<std::string, json::Value>> described;  // "GET /v1/x" -> tag, doc
    std::map<std::string, std::string> tagOfPrefix;                        // "/v1/site" -> tag
    json::Array tags;
    for (const auto& f : docFiles) {
      json::Value doc = json::Parse(ReadFile(f));
      std::string tag = Text(doc, "tag", f.parent_path().filename().string());
      tags.push_back(json::Object{{"name", tag}, {"description", Text(doc, "description")}});
      if (const auto* s = Member(doc, "schemas")) {
        for (const auto& [k, v] : s->AsObject()) {
          // The families share one set of schema names, so a second schema of the same name stops
          // the run before it can replace the first.
          if (schemas.count(k)) throw std::runtime_error("schema " + k + " is described twice (" + f.string() + ")");
          schemas[k] = v;
        }
      }
      if (const auto* ps = Member(doc, "prefixes")) {
        for (const auto& p : ps->AsArray()) tagOfPrefix[p.AsString()] = tag;
      }
      if (const auto* rs = Member(doc, "routes")) {
        for (const auto& [k, v] : rs->AsObject()) {
          if (described.count(k)) throw std::runtime_error("route " + k + " is described twice (" + f.string() + ")");
          described[k] = {tag, v};
        }
      }
    }
    // Set after the loop, so it takes the place of any schema called Error in a docs.json. The
    // error responses made by BuildOperation refer to it.
    schemas["Error"] = json::Object{{"type", "string"}, {"description", kErrorText}};

    std::vector<Operation> ops;
    std::set<std::string> seen;
    for (const auto& r : kestrune::api::DescribeRoutes()) {
      if (!r.Path.starts_with("/v1") || r.Method == "*") continue;
      Operation op;
      op.route = r;
      op.path = kestrune::api::DocumentedPath(r.Path);
      // The keys of "routes" in docs.json have this form, method and public path, so the path must
      // have gone through DocumentedPath first.
      std::string key = r.Method + " " + op.path;
      seen.insert(key);
      if (auto it = described.find(key); it != described.end()) {
        op.tag = it->second.first;
        op.doc = it->second.second;
      } else {
        // Undescribed: the tag of the longest known prefix, else the mount.
        std::string best;
        for (const auto& [prefix, tag] : tagOfPrefix) {
          // The added slash keeps "/v1/site" from claiming "/v1/sitemap". The longest match wins,
          // so a prefix "/v1/site/menu" would beat "/v1/site" for the routes below it.
          if ((op.path == prefix || op.path.starts_with(prefix + "/")) && prefix.size() > best.size()) best = prefix;
        }
        if (!best.empty()) {
          op.tag = tagOfPrefix[best];
        } else {
          // Position 4 is the first character after "/v1/". In "/v1/media/{id}" the next slash is
          // at 9, so the five characters "media" become the tag; a bare "/v1" gets "API".
          auto second = op.path.find('/', 4);
          op.tag = op.path.size() > 4 ? op.path.substr(4, second == std::string::npos ? std::string::npos : second - 4)
                                      : "API";
        }
      }
      ops.push_back(std::move(op));
    }
    for (const auto& [key, _] : described) {
      // A leftover description only warns: the run goes on and the exit status is not changed by
      // it.
      if (!seen.count(key)) std::cerr << "docgen: " << key << " is described but no router has it\n";
    }

    // openapi.json
    json::Object paths;
    for (const auto& op : ops) {
      json::Value& item = paths[op.path];
      // The first operation on a path finds a null entry and turns it into an object; later
      // methods of that path, such as post beside get, are added to the same one.
      if (item.IsNull()) item = json::Object{};
      item.MutableObject()[Lower(op.route.Method)] = BuildOperation(op);
    }
    json::Object doc;
    doc["openapi"] = "3.1.0";
    doc["info"] = json::Object{
        {"title", "Kestrune API"},
        {"version", "{{VERSION}}"},
        {"description",
         "The JSON API of a self-hosted content management server. Operations marked `x-session-only` refuse API "
         "keys and need the session cookie of a browser sign-in."},
        {"license", json::Object{{"name", "Proprietary"}, {"identifier", "LicenseRef-Proprietary"}}}};
    doc["servers"] = json::Array{json::Object{{"url", "{{BASE_URL}}"}}};
    std::sort(tags.begin(), tags.end(),
              [](const json::Value& a, const json::Value& b) { return Text(a, "name") < Text(b, "name"); });
    std::set<std::string> usedTags;
    for (const auto& op : ops) usedTags.insert(op.tag);
    // What remains are tags no docs.json declares, taken from the paths of undescribed routes.
    // They follow the sorted ones with a generated description.
    for (const auto& t : tags) usedTags.erase(Text(t, "name"));
    for (const auto& t : usedTags)
      tags.push_back(json::Object{{"name", t}, {"description", "Routes below /v1/" + t + "."}});
    doc["tags"] = tags;
    doc["paths"] = json::Value(std::move(paths));
    doc["components"] = json::Object{
        {"schemas", json::Value(schemas)},
        {"securitySchemes",
         json::Object{{"apiKey", json::Object{{"type", "http"},
                                              {"scheme", "bearer"},
                                              {"description",
                                               "An API key (ktrn_...) sent as a bearer token; it acts with the "
                                               "permissions of the user who created it, 120 requests per minute."}}},
                      {"session", json::Object{{"type", "apiKey"},
                                               {"in", "cookie"},
                                               {"name", "jwt"},
                                               {"description", "The session cookie set by POST /v1/auth/login."}}}}}};
    WriteFile(out / "openapi.json", PrettyText(json::Value(std::move(doc))));

    // api-reference.md
    std::ostringstream ref;
    ref << "# API reference\n\n"
        << "Every route below `{{BASE_URL}}/v1` that an API key may call, grouped by resource. Send the key as "
           "`Authorization: Bearer $KESTRUNE_API_KEY`. Errors are plain text; the ones every protected route may "
           "give are `401` `"
        << response::LoginRequired << "`, `403` `" << response::MissingPermission
        << "` (with `X-Missing-Permission` naming the permission) and `429` `" << response::TooManyRequests
        << "` once the key has made 120 requests in 60 seconds (with `Retry-After`).\n\n";
    std::map<std::string, std::vector<const Operation*>> byTag;
    std::vector<const Operation*> sessionOnly;
    for (const auto& op : ops) {
      // Open routes are listed here too, not just those that take keys; signed-in routes without
      // key support go to the last section. The pointers stay valid because ops does not grow
      // after this point.
      if (op.route.AcceptsAPIKey || !op.route.SignedIn) {
        byTag[op.tag].push_back(&op);
      } else {
        sessionOnly.push_back(&op);
      }
    }
    // Notes kept beside a handler family (docs.md) open the section of its
    // tag, or stand alone when the family has no docs.json tag.
    std::map<std::string, std::string> notesOf;
    for (const auto& e : fs::directory_iterator(src / "api" / "handlers")) {
      if (!fs::exists(e.path() / "docs.md")) continue;
      std::string tag = e.path().filename().string();
      if (fs::exists(e.path() / "docs.json")) tag = Text(json::Parse(ReadFile(e.path() / "docs.json")), "tag", tag);
      notesOf[tag] = ReadFile(e.path() / "docs.md");
      // Creates an empty group when no route has this tag, so that the loop below still prints the
      // notes.
      byTag[tag];
    }
    for (const auto& [tag, list] : byTag) {
      ref << "## " << tag << "\n\n";
      if (auto it = notesOf.find(tag); it != notesOf.end()) ref << it->second << "\n";
      for (const auto* op : list) ref << MarkdownOf(*op, json::Value(schemas));
    }
    // Every answer and body record once, with its members.
    ref << "## Records\n\nThe members of the records the routes above send and answer (a member not marked required "
           "may be left out).\n\n";
    json::Value allSchemas(schemas);
    for (const auto& [name, schema] : schemas) {
      // Error is the schema docgen adds itself for plain-text answers, not a record with members.
      if (name == "Error") continue;
      ref << "### " << name << "\n\n";
      if (auto d = Text(schema, "description"); !d.empty()) ref << d << "\n\n";
      std::ostringstream fields;
      FieldList(schema, allSchemas, fields);
      // A schema without properties, such as a plain string, lists no members and is shown by its
      // type.
      ref << (fields.str().empty() ? TypeText(schema) + "\n" : fields.str()) << "\n";
    }
    ref << "## Routes that need a browser session\n\nThese refuse API keys (`403` `This action needs a real "
           "session.` or `401`); they are listed for completeness.\n\n";
    for (const auto* op : sessionOnly) {
      ref << "- `" << op->route.Method << " " << op->path << "`";
      if (auto s = Text(op->doc, "summary"); !s.empty()) ref << ": " << s;
      if (!op->route.Permission.empty()) ref << " (permission `" << op->route.Permission << "`)";
      ref << "\n";
    }
    std::map<std::string, std::string> pages;
    pages["api-reference.md"] = ref.str();

    for (const auto& e : fs::directory_iterator(src / "tools" / "docgen" / "pages")) {
      // The map keeps the pages ordered by file name, which is also their order in llms-full.txt.
      // A hand-written page called api-reference.md would take the place of the generated one.
      if (e.path().extension() == ".md") pages[e.path().filename().string()] = ReadFile(e.path());
    }
    // Removes pages of an earlier run whose source may be gone by now. Anything else kept in that
    // folder is lost as well.
    fs::remove_all(out / "llms");
    for (const auto& [name, text] : pages) WriteFile(out / "llms" / name, text);

    std::string index = ReadFile(src / "tools" / "docgen" / "llms.txt");
    WriteFile(out / "llms.txt", index);
    std::string full = index;
    // Each page follows the index behind a rule and a comment with its file name, so the parts of
    // the joined text can be told apart.
    for (const auto& [name, text] : pages) full += "\n\n---\n\n<!-- " + name + " -->\n\n" + text;
    WriteFile(out / "llms-full.txt", full);
  } catch (const std::exception& e) {
    std::cerr << "docgen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
