#pragma once
// What the site use cases share when they describe a site in the activity
// log: the event target of a site, whether a key is in use, and how an image
// reference reads in a change list.
#include <cstdint>
#include <optional>
#include <string>

#include "internal/domain/audit/audit.h"
#include "internal/domain/image/image.h"
#include "internal/domain/site/site.h"
#include "platform/context/context.h"

namespace kestrune::infrastructure::useCases {

// Type "site", the id in decimal and the site's name.
domain::audit::Target siteTarget(const domain::site::Site& site);

// True when a site has the key; false when none has; other read errors are
// thrown on.
bool isKeyTaken(const platform::context::Context& ctx, domain::site::Repository& sites, const std::string& key);

// "" without an id; the image's file name when it can be read and has one;
// otherwise the id in decimal. Never fails: a label must not stop an edit.
std::string imageLabel(const platform::context::Context& ctx, domain::image::Repository& images,
                       std::optional<uint32_t> id);

}  // namespace kestrune::infrastructure::useCases
