#include <cmath>
#include <mstch/mstch.hpp>
#include <mutex>

#include "internal/infrastructure/mailer/mailer.h"
#include "platform/embedfs/embedfs.h"
#include "platform/log/log.h"
#include "platform/url/url.h"

namespace kestrune::infrastructure::mailer {

namespace {

// Escapes for HTML text and quoted attribute values. mustache's own also
// turns every "/" into an entity, which leaves links unreadable in mail
// clients that show the source.
std::string htmlEscape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::once_flag escapeOnce;

mstch::node toNode(const json::Value& v);

mstch::map toMap(const json::Object& o) {
  mstch::map m;
  for (const auto& [k, v] : o) {
    m.emplace(k, toNode(v));
    // Links put values into a URL query; mustache only escapes for HTML.
    if (v.IsString()) m.emplace(k + "Query", platform::url::QueryEscape(v.AsString()));
  }
  return m;
}

mstch::node toNode(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null:
      return nullptr;
    case json::Value::Kind::Bool:
      return v.AsBool();
    case json::Value::Kind::Number: {
      double d = v.AsNumber();
      if (std::floor(d) == d && std::fabs(d) < 2e9) return static_cast<int>(d);
      return d;
    }
    case json::Value::Kind::String:
      return v.AsString();
    case json::Value::Kind::Array: {
      mstch::array a;
      for (const auto& item : v.AsArray()) a.push_back(toNode(item));
      return a;
    }
    case json::Value::Kind::Object:
      return toMap(v.AsObject());
  }
  return nullptr;
}

}  // namespace

MailRepository::Rendered MailRepository::Render(std::string_view templateName, const json::Object& data) const {
  Rendered out;
  out.Subject = subjectFor(templateName, data);
  std::string path = std::string(templateName) + ".html";
  // Read on every call, nothing is cached.
  auto file = embedded::templates().Read(path);
  if (!file) {
    errors::Error err = errors::New("open templates/" + path + ": file does not exist");
    platform::log::Println("error when template.ParseFS: " + err.Text());
    throw err;
  }
  std::call_once(escapeOnce, [] { mstch::config::escape = htmlEscape; });
  try {
    out.HTML = mstch::render(std::string(*file), toMap(data));
  } catch (const std::exception& e) {
    errors::Error err = errors::New("template: " + path + ": " + e.what());
    platform::log::Println("error when tmpl.Execute: " + err.Text());
    throw err;
  }
  return out;
}

}  // namespace kestrune::infrastructure::mailer
