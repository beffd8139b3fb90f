#pragma once
// The publication schedule of an article version as the article answers
// carry it: instants in UTC, without the API key it was set through.
#include <cstdint>
#include <optional>
#include <string>

#include "internal/domain/article/article.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::api::pkg::schedulewire {

struct ScheduledBy {
  uint32_t ID = 0;
  std::string Name;
};

struct Failure {
  std::string Reason;
  platform::timeutil::Time FailedAt;
};

struct Schedule {
  platform::timeutil::Time PublishAt;
  schedulewire::ScheduledBy ScheduledBy;
  platform::timeutil::Time ScheduledAt;
  std::optional<platform::timeutil::Time> RanAt;
  std::optional<schedulewire::Failure> Failure;

  void WriteJSON(platform::json::Writer& w) const;
};

std::optional<Schedule> From(const std::optional<domain::article::Schedule>& s);

}  // namespace kestrune::api::pkg::schedulewire
