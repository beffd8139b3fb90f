#include <cmath>
#include <map>
#include <mstch/mstch.hpp>
#include <mutex>
#include <stdexcept>

#include "internal/infrastructure/mailer/mailer.h"
#include "platform/embedfs/embedfs.h"
#include "platform/html/escape.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace kestrune::infrastructure::mailer {

namespace {

// mustache's own escape also turns every "/" into an entity, which leaves
// links unreadable in mail clients that show the source.
std::string htmlEscape(const std::string& s) { return platform::html::Escape(s); }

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

constexpr std::string_view kPartialsDir = "partials/";
constexpr std::string_view kExtension = ".html";

// The shared layout pieces, keyed by the name a template includes them by
// ("{{> card-end}}" for "partials/card-end.html").
std::map<std::string, std::string> readPartials(const platform::embedfs::FS& files) {
  std::map<std::string, std::string> partials;
  for (std::string_view path : files.Paths()) {
    if (!path.starts_with(kPartialsDir) || !path.ends_with(kExtension)) continue;
    std::string_view name = path.substr(kPartialsDir.size(), path.size() - kPartialsDir.size() - kExtension.size());
    partials.emplace(name, *files.Read(path));
  }
  return partials;
}

// mustache renders a partial it does not know as nothing, which would send a
// mail without its head or footer; such a template is refused instead.
void checkPartials(std::string_view where, std::string_view text, const std::map<std::string, std::string>& partials) {
  for (size_t at = text.find("{{>"); at != std::string_view::npos; at = text.find("{{>", at + 3)) {
    size_t end = text.find("}}", at);
    if (end == std::string_view::npos) return;  // an unclosed tag names no partial
    std::string name(platform::text::TrimSpace(text.substr(at + 3, end - at - 3)));
    if (!partials.contains(name)) {
      std::string prefix = where.empty() ? "" : std::string(where) + ": ";
      throw errors::New(prefix + "partial \"" + name + "\" is not defined");
    }
  }
}

}  // namespace

std::string renderTemplate(const platform::embedfs::FS& files, std::string_view templateName,
                           const json::Object& data) {
  std::string path = std::string(templateName) + std::string(kExtension);
  // Read on every call, nothing is cached. Only the files at the top are
  // mails; the partials below them are pieces of one.
  std::optional<std::string_view> file;
  if (templateName.find('/') == std::string_view::npos) file = files.Read(path);
  if (!file) {
    errors::Error err = errors::New("open templates/" + path + ": file does not exist");
    platform::log::Println("error when template.ParseFS: " + err.Text());
    throw err;
  }
  std::call_once(escapeOnce, [] { mstch::config::escape = htmlEscape; });
  try {
    auto partials = readPartials(files);
    checkPartials("", *file, partials);
    for (const auto& [name, text] : partials) {
      checkPartials(std::string(kPartialsDir) + name + std::string(kExtension), text, partials);
    }
    return mstch::render(std::string(*file), toMap(data), partials);
  } catch (const std::exception& e) {
    // mustache throws standard exceptions (and whatever its callbacks
    // throw); callers see the error type only.
    errors::Error err = errors::New("template: " + path + ": " + errors::From(e).Text());
    platform::log::Println("error when tmpl.Execute: " + err.Text());
    throw err;
  }
}

MailRepository::Rendered MailRepository::Render(std::string_view templateName, const json::Object& data) const {
  Rendered out;
  out.Subject = subjectFor(templateName, data);
  out.HTML = renderTemplate(embedded::templates(), templateName, data);
  return out;
}

}  // namespace kestrune::infrastructure::mailer
