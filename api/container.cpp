/*
 * Brings the server from its settings to a running set of use cases and hands back the step that
 * undoes it. InitContainer opens the image storage, then the database, and runs the two backfills
 * before it assembles the use cases and starts the usage tracker's thread. From the moment the
 * database is open, a failure closes it and is rethrown. The close step holds its own copies of
 * what it stops, so it works after InitContainer has returned.
 */
#include "api/container.h"

#include <thread>

#include "api/repositories.h"
#include "internal/infrastructure/persistence/database/startup.h"
#include "internal/infrastructure/storage/storage.h"
#include "internal/infrastructure/useCases/mediaUploadUseCases.h"
#include "platform/log/log.h"

namespace kestrune::api {

namespace database = infrastructure::persistence::database;

namespace storage = infrastructure::storage;
namespace errors = platform::errors;

namespace {

// Puts the prefix before the cause's own text and passes the cause along with the new text.
errors::Error prefixed(std::string_view prefix, const errors::Error& cause) {
  return errors::WithText(std::string(prefix) + cause.Text(), cause);
}

}  // namespace

std::shared_ptr<domain::image::Storage> openImageStorage(const infrastructure::config::Settings& settings) {
  // Any driver name but "s3" is taken as local storage.
  if (settings.Storage.Driver != "s3") {
    // The directory has to be there before the storage is opened on it.
    database::OpenLocalImageDirectory(settings);
    return storage::Open("local", settings.UploadDir, {});
  }
  // The S3 options below are positional, so they must keep the field order of S3Options.
  const auto& s3 = settings.Storage.S3;
  try {
    return storage::Open("s3", "",
                         storage::S3Options{s3.Bucket, s3.Region, s3.Endpoint, s3.AccessKeyID, s3.SecretAccessKey,
                                            s3.KeyPrefix, s3.PathStyle, s3.TLS, 0});
  } catch (const std::exception& e) {
    throw prefixed("Unable to open the image storage: ", errors::From(e));
  }
}

void backfillImageMetadata(const std::shared_ptr<domain::image::Repository>& images,
                           const std::shared_ptr<domain::image::Storage>& store,
                           const infrastructure::config::Settings& settings) {
  // The storage is a parameter and not a capture, because with S3 it is RunBackfillReportingReads
  // that calls this and passes the storage to read from.
  auto run = [&images](const std::shared_ptr<domain::image::Storage>& s) {
    infrastructure::useCases::BackfillImageMetadataUseCase(images, s).Run(platform::context::Background());
  };
  try {
    if (settings.Storage.Driver == "s3") {
      storage::RunBackfillReportingReads(
          store, [](std::string_view line) { platform::log::Println(line); }, run);
    } else {
      run(store);
    }
  } catch (const std::exception& e) {
    throw prefixed("Failed to backfill image metadata: ", errors::From(e));
  }
}

database::Connection openDatabase(const infrastructure::config::Settings& settings) {
  return database::PrepareDatabase(settings);
}

Container InitContainer(const infrastructure::config::Settings& settings) {
  // Opened outside the try block: if this fails there is no connection to close yet.
  std::shared_ptr<domain::image::Storage> images = openImageStorage(settings);
  database::Connection connection = openDatabase(settings);
  try {
    Repositories repositories = getRepositories(connection, settings);

    backfillImageMetadata(repositories.ImageRepo, images, settings);
    try {
      // Runs on the bundle alone, ahead of the use cases, so stale statuses are refreshed before
      // anything can serve them.
      refreshArticleSEOUseCase(repositories)->RefreshStale(platform::context::Background());
    } catch (const std::exception& e) {
      throw prefixed("Failed to backfill the article SEO status: ", errors::From(e));
    }

    std::shared_ptr<UseCases> useCases = getUseCases(repositories, settings, images);

    // The usage tracker is the first background task; the close step stops
    // it (after its last flush) before the database is closed.
    auto [trackerCtx, stopTracker] = platform::context::WithCancel(platform::context::Background());
    // The thread sits in a shared_ptr because std::function needs a copyable closure and
    // std::thread can only be moved. The lambda keeps its own reference to the tracker for as long
    // as it runs.
    auto tracker = std::make_shared<std::thread>([t = useCases->VariantUsageTracker, c = trackerCtx] { t->Run(c); });
    return Container{useCases,
                     [connection, tracker, stop = stopTracker, mail = useCases->MailDispatcher] {
                       // The order matters: cancel the context, wait for the tracker's thread to
                       // end, stop the mail, and close the connection last. Closing earlier would
                       // take the database away from work that still uses it.
                       stop();
                       if (tracker->joinable()) tracker->join();
                       // Some mail jobs read the database before they send.
                       if (mail) mail->Stop();
                       connection.Close();
                     },
                     connection.DB.KeepsAnswers()};
  } catch (...) {
    // Clean-up after a failure: whatever stopped the start, the database
    // is closed before it goes on up.
    connection.Close();
    // Rethrows the same exception, so the prefix set further down is kept.
    throw;
  }
}

}  // namespace kestrune::api
