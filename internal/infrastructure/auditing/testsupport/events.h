#pragma once
// Test-only: an activity store that keeps appended events in memory (for the
// recorder's own tests and for use-case tests that only look at what was
// recorded), and a recorder that simply collects what it is given.
#include <mutex>
#include <stdexcept>
#include <vector>

#include "internal/domain/audit/audit.h"
#include "platform/errors/errors.h"

namespace kestrune::infrastructure::auditing::testsupport {

namespace audit = domain::audit;
namespace context = platform::context;
namespace errors = platform::errors;
namespace timeutil = platform::timeutil;

class MemoryEvents : public audit::Repository {
 public:
  // Like the database, refuses to write under a context that has ended.
  audit::Event Append(const context::Context& ctx, const audit::Event& event) override {
    ctx.ThrowIfDone();
    std::lock_guard lock(mu_);
    if (fault_) throw std::runtime_error("store exploded");
    if (failure_) throw failure_;
    audit::Event stored = event;
    stored.ID = events_.size() + 1;
    events_.push_back(stored);
    return stored;
  }
  void Fail(errors::Error err) {
    std::lock_guard lock(mu_);
    failure_ = std::move(err);
  }
  // Append throws something that is not an error value.
  void Fault() {
    std::lock_guard lock(mu_);
    fault_ = true;
  }
  std::vector<audit::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  void AnonymiseUser(const context::Context&, uint32_t, std::optional<uint32_t>, std::string_view) override {
    throw errors::New("not kept in memory");
  }
  int64_t DeleteOlderThan(const context::Context&, timeutil::Time) override { throw errors::New("not kept in memory"); }
  int64_t DeleteOldest(const context::Context&, int64_t, timeutil::Time) override {
    throw errors::New("not kept in memory");
  }
  audit::Page List(const context::Context&, const audit::Filter&) override { throw errors::New("not kept in memory"); }
  int64_t SizeBytes(const context::Context&) override { throw errors::New("not kept in memory"); }
  audit::Summary Summary(const context::Context&, const audit::SummaryQuery&) override {
    throw errors::New("not kept in memory");
  }

 private:
  mutable std::mutex mu_;
  std::vector<audit::Event> events_;
  errors::Error failure_;
  bool fault_ = false;
};

// Keeps every event handed to it, exactly as given.
class CollectingRecorder : public audit::Recorder {
 public:
  void Record(const context::Context&, audit::Event event) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<audit::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<audit::Event> events_;
};

}  // namespace kestrune::infrastructure::auditing::testsupport
