#pragma once
// The version history of articles and entries: the activity listener that
// keeps a version after every successful create and edit (and forgets them
// when the item or its content type goes), the history settings with their
// statistics, the purge on request and the hourly cleanup by age and size.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/article/repository.h"
#include "internal/domain/audit/audit.h"
#include "internal/domain/contenttype/contenttype.h"
#include "internal/domain/entry/entry.h"
#include "internal/domain/history/history.h"
#include "internal/infrastructure/scheduler/scheduler.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::useCases {

// "the event target is not an article or an entry"
extern const platform::errors::Error errNotVersionedTarget;

// The subject an article or entry event names; throws the id's parse error
// or errNotVersionedTarget.
domain::history::Subject subjectOfEvent(const domain::audit::Event& event);

// Whether the error says the item or its content type no longer exists.
bool isGone(const platform::errors::Error& err);

// The activity listener of the history; it runs before the recorder returns,
// so the version of an edit exists when the edit's answer is written.
class CaptureVersionUseCase final : public domain::audit::Listener {
 public:
  using Logger = std::function<void(std::string_view)>;
  using Clock = std::function<platform::timeutil::Time()>;
  // Without a logger the process logger is used.
  CaptureVersionUseCase(std::shared_ptr<domain::history::Repository> versions,
                        std::shared_ptr<domain::history::SettingsRepository> settings,
                        std::shared_ptr<domain::article::Repository> articles,
                        std::shared_ptr<domain::contenttype::Repository> contentTypes,
                        std::shared_ptr<domain::entry::Repository> entries, Clock now, Logger logger = {});

  // Failures are logged, never thrown.
  void Notice(const platform::context::Context& ctx, const domain::audit::Event& event) override;

  // Saves at most one version of the subject's current stored state.
  void capture(const platform::context::Context& ctx, const domain::history::Subject& subject,
               const std::string& action, const domain::audit::Actor& actor);
  platform::json::Object snapshot(const platform::context::Context& ctx, const domain::history::Subject& subject);
  void forgetSubject(const platform::context::Context& ctx, const domain::audit::Event& event);
  void forgetContentType(const platform::context::Context& ctx, const domain::audit::Event& event);

 private:
  std::shared_ptr<domain::history::Repository> versions_;
  std::shared_ptr<domain::history::SettingsRepository> settings_;
  std::shared_ptr<domain::article::Repository> articles_;
  std::shared_ptr<domain::contenttype::Repository> contentTypes_;
  std::shared_ptr<domain::entry::Repository> entries_;
  Clock now_;
  Logger logger_;
};

// The entry snapshot: the schema's fields in schema order, as the data holds
// them; keys outside the schema are left out.
platform::json::Object entrySnapshot(const domain::contenttype::ContentType& type, const platform::json::Object& data);
// The article snapshot: the kept content fields with the credited authors.
domain::history::ArticleContent articleContentOf(const domain::article::Article& a);

struct HistorySettingsView {
  domain::history::Settings Settings;
  domain::history::Stats Stats;
  std::vector<domain::history::TypeStats> ByType;
};

class GetHistorySettingsUseCase {
 public:
  GetHistorySettingsUseCase(std::shared_ptr<domain::history::SettingsRepository> settings,
                            std::shared_ptr<domain::history::Repository> versions)
      : settings_(std::move(settings)), versions_(std::move(versions)) {}
  HistorySettingsView Get(const platform::context::Context& ctx);

 private:
  std::shared_ptr<domain::history::SettingsRepository> settings_;
  std::shared_ptr<domain::history::Repository> versions_;
};

// Absent fields keep their current value.
struct HistorySettingsPatch {
  std::optional<bool> Enabled;
  std::optional<int> RetentionDays;
  std::optional<int> MaxMB;
  std::optional<std::vector<std::string>> ExcludedTypes;
};

class UpdateHistorySettingsUseCase {
 public:
  UpdateHistorySettingsUseCase(std::shared_ptr<domain::history::SettingsRepository> settings,
                               std::shared_ptr<domain::contenttype::Repository> contentTypes,
                               std::shared_ptr<domain::audit::Recorder> recorder)
      : settings_(std::move(settings)), contentTypes_(std::move(contentTypes)), recorder_(std::move(recorder)) {}
  // Throws ErrInvalidHistorySettings for a value outside the choices or an
  // excluded key that names no content type.
  domain::history::Settings Update(const platform::context::Context& ctx, const HistorySettingsPatch& patch);

 private:
  domain::history::Settings applied(const platform::context::Context& ctx, domain::history::Settings current,
                                    const HistorySettingsPatch& patch);
  std::vector<std::string> knownTypeKeys(const platform::context::Context& ctx, const std::vector<std::string>& keys);

  std::shared_ptr<domain::history::SettingsRepository> settings_;
  std::shared_ptr<domain::contenttype::Repository> contentTypes_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
};

// The changes between two settings, in the fixed field order.
std::vector<domain::audit::Change> historySettingsChanges(const domain::history::Settings& before,
                                                          const domain::history::Settings& after);

class PurgeHistoryUseCase {
 public:
  PurgeHistoryUseCase(std::shared_ptr<domain::history::Repository> versions,
                      std::shared_ptr<domain::audit::Recorder> recorder)
      : versions_(std::move(versions)), recorder_(std::move(recorder)) {}
  int64_t PurgeAll(const platform::context::Context& ctx);
  int64_t PurgeType(const platform::context::Context& ctx, const std::string& contentTypeKey);

 private:
  void record(const platform::context::Context& ctx, int64_t removed, const std::string& contentTypeKey);
  std::shared_ptr<domain::history::Repository> versions_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
};

// The hourly cleanup; it runs whatever the recording switch says.
class CleanupHistoryUseCase final : public scheduler::HistoryJob {
 public:
  CleanupHistoryUseCase(std::shared_ptr<domain::history::Repository> versions,
                        std::shared_ptr<domain::history::SettingsRepository> settings,
                        std::shared_ptr<domain::audit::Recorder> recorder)
      : versions_(std::move(versions)), settings_(std::move(settings)), recorder_(std::move(recorder)) {}
  // Oldest versions one size-trimming step deletes.
  CleanupHistoryUseCase& WithBatchSize(int64_t n) {
    batchSize_ = n;
    return *this;
  }
  domain::history::CleanupResult Tick(platform::timeutil::Time now) override;

 private:
  int64_t trimTo(const platform::context::Context& ctx, int64_t limit, int64_t& removed);
  std::shared_ptr<domain::history::Repository> versions_;
  std::shared_ptr<domain::history::SettingsRepository> settings_;
  std::shared_ptr<domain::audit::Recorder> recorder_;
  int64_t batchSize_ = 50;
};

}  // namespace kestrune::infrastructure::useCases
