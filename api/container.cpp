#include "api/container.h"

#include "api/repositories.h"
#include "internal/infrastructure/persistence/database/startup.h"

namespace kestrune::api {

namespace database = infrastructure::persistence::database;

void openImageStorage(const infrastructure::config::Settings& settings) { database::OpenLocalImageDirectory(settings); }

database::Connection openDatabase(const infrastructure::config::Settings& settings) {
  return database::PrepareDatabase(settings);
}

Container InitContainer(const infrastructure::config::Settings& settings) {
  openImageStorage(settings);
  database::Connection connection = openDatabase(settings);
  try {
    Repositories repositories = getRepositories(connection, settings);

    // Here, in this order: the image metadata backfill ("Failed to backfill
    // image metadata: ") and the article SEO backfill ("Failed to backfill
    // the article SEO status: ").

    std::shared_ptr<UseCases> useCases = getUseCases(repositories, settings);

    // Here: the usage tracker starts (the first background task) and its
    // stop joins the close function, before the database is closed.
    return Container{useCases, [connection] { connection.Close(); }};
  } catch (...) {
    connection.Close();
    throw;
  }
}

}  // namespace kestrune::api
