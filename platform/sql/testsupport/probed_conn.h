// Any driver's connection, wrapped for tests that need to see or hold up
// what reaches it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/sql/driver.h"

namespace kestrune::platform::sql::testsupport {

// What the tests see of the pool's connections: hooks run just before a
// statement goes to the library and when the pool hands out a connection
// (checking an idle one, or dialling) and as a connection is closed, and
// every cancel request is counted.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> before_send;  // runs once, on the next statement
  std::function<void()> on_hand_out;  // runs once, the next time the pool hands out a connection
  std::function<void()> on_close;     // runs once, the next time a connection is closed
  int sent = 0;
  int looks = 0;  // the data version asked for (a statement of its own on a server)
  int interrupts = 0;

  void Sending() {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      sent++;
      hook = std::exchange(before_send, nullptr);
    }
    if (hook) hook();
  }
  void Looking() {
    std::lock_guard lock(mu);
    looks++;
  }
  int Looks() {
    std::lock_guard lock(mu);
    return looks;
  }
  void HandingOut() {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      hook = std::exchange(on_hand_out, nullptr);
    }
    if (hook) hook();
  }
  void Closing() {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      hook = std::exchange(on_close, nullptr);
    }
    if (hook) hook();
  }
  void Interrupted() {
    std::lock_guard lock(mu);
    interrupts++;
    cv.notify_all();
  }
  void WaitForInterrupts(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return interrupts >= n; });
  }
  // Whether the count reaches n within d: for a cancel that should not
  // come, the time it is given to show itself.
  bool WaitForInterrupts(int n, std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return interrupts >= n; });
  }
  int Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  int Interrupts() {
    std::lock_guard lock(mu);
    return interrupts;
  }
};

class ProbedConn final : public detail::DriverConn {
 public:
  ProbedConn(std::unique_ptr<detail::DriverConn> conn, std::shared_ptr<Probe> probe)
      : conn_(std::move(conn)), probe_(std::move(probe)) {}
  ~ProbedConn() override { probe_->Closing(); }
  Dialect dialect() const override { return conn_->dialect(); }
  void ExecDirect(std::string_view query) override { conn_->ExecDirect(query); }
  void* Native() override { return conn_->Native(); }
  Result Exec(std::string_view query, std::span<const Value* const> args) override {
    probe_->Sending();
    return conn_->Exec(query, args);
  }
  std::unique_ptr<detail::Cursor> Query(std::string_view query, std::span<const Value* const> args, bool stream,
                                        bool exclusive) override {
    probe_->Sending();
    return conn_->Query(query, args, stream, exclusive);
  }
  void Begin(const TxOptions& options) override { conn_->Begin(options); }
  void Commit() override { conn_->Commit(); }
  void Rollback() override { conn_->Rollback(); }
  bool InTransaction() override { return conn_->InTransaction(); }
  bool Healthy(bool probe) override {
    probe_->HandingOut();
    return conn_->Healthy(probe);
  }
  void Interrupt() override {
    conn_->Interrupt();
    probe_->Interrupted();
  }
  bool ResetStatements() override { return conn_->ResetStatements(); }
  bool Writes(std::string_view query) override { return conn_->Writes(query); }
  std::optional<std::string> DataVersion() override {
    probe_->Looking();
    return conn_->DataVersion();
  }
  bool SharedVersion(std::string_view version) override { return conn_->SharedVersion(version); }
  uint64_t Commits() override { return conn_->Commits(); }
  std::string WithDataVersion(std::string_view query) override { return conn_->WithDataVersion(query); }

 private:
  std::unique_ptr<detail::DriverConn> conn_;
  std::shared_ptr<Probe> probe_;
};

}  // namespace kestrune::platform::sql::testsupport
