#pragma once
// Test-only: the media stores on a fresh migrated SQLite database, images in
// a local directory, the real variant renderer, the real activity recorder
// and a clock the test moves. Images are added the way an upload leaves
// them: the bytes in the storage and a library row with their public path.
#include <memory>
#include <sstream>
#include <string>

#include "internal/infrastructure/auditing/recorder.h"
#include "internal/infrastructure/imaging/renderer.h"
#include "internal/infrastructure/persistence/repositories/audit_event_repository.h"
#include "internal/infrastructure/persistence/repositories/image_repository.h"
#include "internal/infrastructure/persistence/repositories/testsupport/database.h"
#include "internal/infrastructure/persistence/repositories/variant_repository.h"
#include "internal/infrastructure/storage/storage.h"
#include "platform/timeutil/timeutil.h"
#include "testsupport/testsupport.h"

namespace kestrune::infrastructure::useCases::testsupport {

namespace repos = persistence::repositories;
namespace timeutil = platform::timeutil;
namespace image = domain::image;
namespace audit = domain::audit;

struct Media {
  repos::testsupport::MigratedDatabase database{platform::sql::Dialect::kSQLite};
  kestrune::testsupport::TempDir dir;
  std::shared_ptr<timeutil::FakeClock> clock =
      std::make_shared<timeutil::FakeClock>(timeutil::Time::FromCivil(2026, 5, 1, 9, 0, 0));
  std::function<timeutil::Time()> now = [c = clock] { return c->Now(); };
  std::shared_ptr<repos::ImageRepository> images = std::make_shared<repos::ImageRepository>(database.db());
  std::shared_ptr<repos::VariantRepository> variants = std::make_shared<repos::VariantRepository>(database.db());
  std::shared_ptr<repos::VariantFileRepository> files = std::make_shared<repos::VariantFileRepository>(database.db());
  std::shared_ptr<repos::VariantUsageRepository> usage = std::make_shared<repos::VariantUsageRepository>(database.db());
  std::shared_ptr<image::Storage> storage = std::make_shared<storage::LocalStorage>(dir.path());
  std::shared_ptr<imaging::VariantRenderer> renderer = std::make_shared<imaging::VariantRenderer>();
  std::shared_ptr<repos::AuditEventRepository> events = std::make_shared<repos::AuditEventRepository>(database.db());
  std::shared_ptr<auditing::Recorder> recorder = std::make_shared<auditing::Recorder>(events, now);
  platform::context::Context ctx = audit::WithOrigin(platform::context::Background(), audit::ActorAnonymous,
                                                     std::nullopt, "", audit::SourceWeb, "192.0.2.7", "test");

  // Stores the bytes and adds the library row.
  image::Image Add(const std::string& contentType, const std::string& bytes, int64_t width = 0, int64_t height = 0,
                   std::string filename = "photo") {
    std::istringstream in(bytes);
    std::string name = storage->Put(ctx, contentType, in);
    image::Image img;
    img.Path = image::PublicPath(name);
    img.Filename = std::move(filename);
    img.Size = static_cast<int64_t>(bytes.size());
    img.ContentType = contentType;
    img.Width = width;
    img.Height = height;
    return images->Create(ctx, img);
  }

  // A file stored under a name of the test's choosing, as older versions
  // stored GIF uploads.
  image::Image AddNamed(const std::string& storedName, const std::string& contentType, const std::string& bytes) {
    dir.Write(storedName, bytes);
    image::Image img;
    img.Path = image::PublicPath(storedName);
    img.Filename = storedName;
    img.Size = static_cast<int64_t>(bytes.size());
    img.ContentType = contentType;
    return images->Create(ctx, img);
  }

  image::Variant Preset(const std::string& name, std::optional<int64_t> width, std::string format = "png",
                        bool enabled = true, bool onUpload = false) {
    image::VariantSettings s{width, std::nullopt, "", format, std::nullopt};
    return variants->Create(ctx, image::NewVariant(name, s, onUpload, enabled, now()));
  }

  bool Stored(const std::string& name) {
    try {
      storage->Open(ctx, name);
      return true;
    } catch (const platform::errors::Error&) {
      return false;
    }
  }

  // The stored events, oldest first.
  std::vector<audit::Event> Events() {
    auto page = events->List(ctx, audit::Filter{});
    return std::vector<audit::Event>(page.Items.rbegin(), page.Items.rend());
  }
};

}  // namespace kestrune::infrastructure::useCases::testsupport
