/*
 * Turns a site and its image reference into the plain text an audit event stores, and finds out
 * whether a site key is in use by trying to read it.
 */
#include "internal/infrastructure/useCases/siteAudit.h"

#include "platform/errors/errors.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;

domain::audit::Target siteTarget(const domain::site::Site& site) {
  return domain::audit::NewTarget("site", std::to_string(site.ID), site.Name);
}

bool isKeyTaken(const platform::context::Context& ctx, domain::site::Repository& sites, const std::string& key) {
  try {
    sites.GetByKey(ctx, key);
    return true;
  } catch (const errors::Error& err) {
    // Only the not-found error proves the key free; a failed read says nothing about it, so it
    // must not pass as free.
    if (errors::Is(err, domain::site::ErrSiteNotFound)) return false;
    throw;
  }
}

std::string imageLabel(const platform::context::Context& ctx, domain::image::Repository& images,
                       std::optional<uint32_t> id) {
  if (!id) return "";
  try {
    domain::image::Image img = images.Get(ctx, *id);
    if (!img.Filename.empty()) return img.Filename;
  } catch (const std::exception&) {
    // A missing or unreadable image is labelled by its id.
  }
  return std::to_string(*id);
}

}  // namespace kestrune::infrastructure::useCases
