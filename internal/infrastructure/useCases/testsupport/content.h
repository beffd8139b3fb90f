#pragma once
// Test-only: the content type, entry, image and author stores beside the
// account stores of a fresh SQLite database, with the transaction runner,
// and small builders for fields and callers.
#include <memory>
#include <string>
#include <vector>

#include "internal/domain/access/access.h"
#include "internal/domain/contenttype/contenttype.h"
#include "internal/domain/role/role.h"
#include "internal/infrastructure/persistence/repositories/author_repository.h"
#include "internal/infrastructure/persistence/repositories/entry_repository.h"
#include "internal/infrastructure/persistence/repositories/image_repository.h"
#include "internal/infrastructure/persistence/repositories/transactor.h"
#include "internal/infrastructure/useCases/testsupport/accounts.h"

namespace kestrune::infrastructure::useCases::testsupport {

namespace contenttype = domain::contenttype;

struct Content : Accounts {
  std::shared_ptr<repos::EntryRepository> entries = std::make_shared<repos::EntryRepository>(database.db());
  std::shared_ptr<repos::ImageRepository> images = std::make_shared<repos::ImageRepository>(database.db());
  std::shared_ptr<repos::AuthorRepository> authors = std::make_shared<repos::AuthorRepository>(database.db());
  std::shared_ptr<repos::Transactor> transactor = std::make_shared<repos::Transactor>(database.db());

  static contenttype::Field Field(std::string key, std::string type, bool required = false) {
    contenttype::Field f;
    f.Key = key;
    f.Label = std::move(key);
    f.Type = std::move(type);
    f.Required = required;
    return f;
  }

  // A caller whose role holds exactly these grants.
  static domain::access::ContentCaller Caller(uint32_t userID, std::vector<role::Grant> grants) {
    role::Role r;
    r.Grants = std::move(grants);
    return domain::access::ContentCaller{userID, r.GrantSet(), 0};
  }

  uint32_t Image(std::string filename) {
    domain::image::Image img;
    img.Path = "/static/uploadedImages/" + filename;
    img.Filename = std::move(filename);
    img.Size = 10;
    img.ContentType = "image/png";
    img.SHA256 = std::string(64, 'b');
    img.CreatedAt = img.UpdatedAt = clock->Now();
    return images->Create(ctx, img).ID;
  }

  // The actions of the stored events of a category, oldest first.
  std::vector<std::string> Actions(std::string_view category) {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.Category == category) out.push_back(e.Action + (e.Outcome == "failed" ? " failed" : ""));
    }
    return out;
  }
};

}  // namespace kestrune::infrastructure::useCases::testsupport
