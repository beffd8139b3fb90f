#pragma once
// Shared helpers for the test programs.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <streambuf>
#include <string>

namespace kestrune::testsupport {

// A fresh directory under $TMPDIR, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) environment variables for a scope and puts
// the previous values back afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars);
  ~ScopedEnv();
  void Set(const std::string& key, const std::optional<std::string>& value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Hands out its bytes chunk at a time and cannot seek, as the stream of a
// pipe or a socket does.
class TrickleBuf final : public std::streambuf {
 public:
  TrickleBuf(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}

 protected:
  int_type underflow() override {
    if (at_ >= data_.size()) return traits_type::eof();
    const size_t n = std::min(chunk_, data_.size() - at_);
    char* begin = data_.data() + at_;
    setg(begin, begin, begin + n);
    at_ += n;
    return traits_type::to_int_type(*begin);
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t at_ = 0;
};

// The source tree (for test data files).
std::string SourceDir();

// Whether done() came true within the time allowed, asked again and again
// meanwhile: for a state another thread reaches with no event to wait on (a
// caller asleep in a queue). A fault then fails the test rather than
// holding it for ever.
bool Until(const std::function<bool()>& done, std::chrono::seconds allowed = std::chrono::seconds(20));

// A variable of the test environment (set by scripts/test-services), or
// nothing when unset or empty.
std::optional<std::string> Env(const std::string& key);

}  // namespace kestrune::testsupport
