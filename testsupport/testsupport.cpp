/*
 * Gives tests a directory and environment settings that undo themselves in their destructors, a
 * wait that polls a condition, and lookups of test settings. The objects must therefore outlive
 * whatever relies on them.
 */
#include "testsupport/testsupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace kestrune::testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kestrune-test-XXXXXX";
  // mkdtemp replaces the X's inside tmpl, so the real name is known only afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
  auto p = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
}

ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
  for (auto& [k, v] : vars) Set(k, v);
}

void ScopedEnv::Set(const std::string& key, const std::optional<std::string>& value) {
  // Only the first Set of a key saves: setting A to 1 and then to 2 still restores what A was
  // before.
  if (!saved_.count(key)) {
    const char* old = std::getenv(key.c_str());
    saved_[key] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    setenv(key.c_str(), value->c_str(), 1);
  } else {
    unsetenv(key.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto& [k, v] : saved_) {
    if (v) {
      setenv(k.c_str(), v->c_str(), 1);
    } else {
      unsetenv(k.c_str());
    }
  }
}

bool Until(const std::function<bool()>& done, std::chrono::seconds allowed) {
  const auto give_up = std::chrono::steady_clock::now() + allowed;
  while (!done()) {
    // Looked at after done(), so done() is asked at least once even when no time is allowed.
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

std::string SourceDir() {
  if (const char* s = std::getenv("KESTRUNE_SOURCE_DIR"); s && *s) return s;
#ifdef KESTRUNE_SOURCE_DIR
  return KESTRUNE_SOURCE_DIR;
#else
  return ".";
#endif
}

std::optional<std::string> Env(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace kestrune::testsupport
