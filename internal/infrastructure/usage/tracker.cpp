/*
 * Gathers hits and rejections in two maps and hands them to the repository in batches. Recording
 * holds pending_ only for a map update, while Flush holds flushing_ for the whole write and
 * pending_ just to swap the maps out, so requests can go on recording during a slow write. Where
 * both locks are needed, flushing_ is taken first. Run drives the flushes from one loop.
 */
#include "internal/infrastructure/usage/tracker.h"

#include "platform/errors/errors.h"
#include "platform/sched/blocking.h"

namespace kestrune::infrastructure::usage {

Tracker::Tracker(std::shared_ptr<image::VariantUsageRepository> repository, std::shared_ptr<scheduler::Timers> timers)
    : repository_(std::move(repository)), timers_(timers ? std::move(timers) : scheduler::SystemTimers()) {}

void Tracker::RecordHit(std::string_view variantName, std::string_view sourceName) {
  timeutil::Time now = timers_->Now();
  std::lock_guard lock(pending_);
  auto [it, inserted] = hits_.try_emplace(hitKey{variantName, sourceName}, now);
  // The time is read before the lock, so a thread with an older time may arrive later; the newest
  // one is kept.
  if (!inserted && now.After(it->second)) it->second = now;
  // A signal already waiting is enough: the flush it starts takes every
  // pending pair.
  if (hits_.size() >= kKeyLimit) wake_->TrySend(now);
}

void Tracker::RecordRejection() {
  timeutil::Time day = image::RejectionDay(timers_->Now());
  std::lock_guard lock(pending_);
  ++rejections_[day];
}

void Tracker::Flush(const platform::context::Context& ctx) {
  // The flush before may hold flushing_ across its write to the database.
  platform::sched::AssertMayWait();
  std::lock_guard flushing(flushing_);
  std::map<hitKey, timeutil::Time> hits;
  std::map<timeutil::Time, int> rejections;
  {
    std::lock_guard lock(pending_);
    hits.swap(hits_);
    rejections.swap(rejections_);
  }
  if (hits.empty() && rejections.empty()) return;
  image::VariantUsageBatch batch;
  batch.Hits.reserve(hits.size());
  for (const auto& [key, at] : hits) batch.Hits.push_back({key.first, key.second, at});
  for (const auto& [day, count] : rejections) batch.Rejections.push_back({day, count});
  batch.PruneBefore = image::RejectionPruneBefore(timers_->Now());
  try {
    repository_->Record(ctx, batch);
  } catch (const std::exception& e) {
    // The data goes back before the error is thrown. pending_ is free at this point, so putBack
    // can take it.
    putBack(std::move(hits), std::move(rejections));
    throw platform::errors::From(e);
  }
}

void Tracker::putBack(std::map<hitKey, timeutil::Time> hits, std::map<timeutil::Time, int> rejections) {
  std::lock_guard lock(pending_);
  for (auto& [key, at] : hits) {
    auto [it, inserted] = hits_.try_emplace(key, at);
    // A newer request recorded while the batch was written wins.
    if (!inserted && at.After(it->second)) it->second = at;
  }
  // Counts add up instead of replacing: 3 put back onto 2 recorded meanwhile give 5.
  for (const auto& [day, count] : rejections) rejections_[day] += count;
}

void Tracker::Run(const platform::context::Context& ctx) {
  std::shared_ptr<scheduler::Timer> ticker = timers_->NewTicker(kInterval);
  // One wake watches the ticker, the early signal and the end of ctx, so the loop has a single
  // place to wait.
  auto wake = std::make_shared<scheduler::Wake>();
  ticker->C()->Watch(wake);
  wake_->Watch(wake);
  ctx.OnDone([wake] { wake->Notify(); });
  auto flush = [&] {
    try {
      // Once ctx has ended, the last write needs a context that is not already done.
      Flush(ctx.Done() ? platform::context::Background() : ctx);
    } catch (const std::exception&) {
      // Kept in memory; the next tick writes it again.
    }
  };
  for (;;) {
    // Taken before the channels are polled, so that a notification arriving between the polls and
    // the wait is not slept through.
    uint64_t seen = wake->Seen();
    bool ticked = ticker->C()->TryReceive().has_value();
    bool woken = wake_->TryReceive().has_value();
    if (ctx.Done()) break;
    if (ticked || woken) {
      flush();
      continue;
    }
    wake->WaitPast(seen);
  }
  ticker->Stop();
  ticker->C()->Unwatch(wake);
  wake_->Unwatch(wake);
  flush();
}

}  // namespace kestrune::infrastructure::usage
