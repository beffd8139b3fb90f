#pragma once
// Start-up's wiring: opens the image storage and the database (preparing its
// schema), builds the repository bundle, runs the start-up backfills and
// assembles the use cases. Strictly sequential; nothing runs in the
// background until it returns. Each failure is thrown with the prefix the
// start stops with ("Unable to open the image storage: ", "Unable to open the
// database: ", "Failed to prepare the database: ").
#include <functional>
#include <memory>

#include "api/usecases.h"
#include "internal/domain/image/image.h"
#include "internal/infrastructure/config/settings.h"
#include "internal/infrastructure/persistence/database/database.h"

namespace kestrune::api {

struct Container {
  std::shared_ptr<UseCases> useCases;
  // Stops the background services that outlive the runners, then closes the
  // database; throws the database's closing error. Call it once, last.
  std::function<void()> close;
  // Whether the database keeps answers under change stamps (SQLite): the
  // server tries the requests that may be answered from them at once only
  // then.
  bool keepsAnswers = false;
};

Container InitContainer(const infrastructure::config::Settings& settings);

// The image storage of the settings' driver: the local directory (created
// here) or the S3 bucket (checked here).
std::shared_ptr<domain::image::Storage> openImageStorage(const infrastructure::config::Settings& settings);
// Fills the records that lack their file's metadata; with S3 it logs how
// many files it read from the bucket.
void backfillImageMetadata(const std::shared_ptr<domain::image::Repository>& images,
                           const std::shared_ptr<domain::image::Storage>& storage,
                           const infrastructure::config::Settings& settings);
// Connects, backs up a database from before schema versioning, migrates and
// logs what it did.
infrastructure::persistence::database::Connection openDatabase(const infrastructure::config::Settings& settings);

}  // namespace kestrune::api
