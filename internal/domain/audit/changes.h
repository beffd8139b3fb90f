#pragma once
// Change lists: which fields an edit changed and how, in a fixed field order
// so that the same edit always gives the same list. Every builder returns an
// empty list when nothing changed.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/domain/article/article.h"
#include "internal/domain/audit/audit.h"
#include "internal/domain/contenttype/contenttype.h"
#include "internal/domain/image/variant.h"
#include "platform/json/json.h"

namespace kestrune::domain::audit {

// "title", "online", then "body" (a character-count delta).
std::vector<Change> ArticleChanges(const article::Article& before, const article::Article& after);
// "slug", "canonical_url", "noindex", then the body-kind SEO and social texts.
std::vector<Change> SEOChanges(const article::Article& before, const article::Article& after);
// "width", "height", "fit", "format", "quality"; unset sizes read "auto", an
// unset quality "none".
std::vector<Change> VariantChanges(const image::VariantSettings& before, const image::VariantSettings& after);
// One change per field of the type, in schema order, whose value differs;
// data keys that are no fields are ignored.
std::vector<Change> EntryChanges(const std::vector<contenttype::Field>& fields, const json::Object& before,
                                 const json::Object& after);
// "name", "single", "icon", and params "fields_added" / "fields_removed"
// (each present only when not empty).
std::pair<std::vector<Change>, json::Object> ContentTypeChanges(const contenttype::ContentType& before,
                                                                const contenttype::ContentType& after);

// The text of the first field's value cut to 255 characters, or "#<id>".
std::string EntryName(const std::vector<contenttype::Field>& fields, uint32_t entryID, const json::Object& data);
Target EntryTarget(const std::vector<contenttype::Field>& fields, uint32_t entryID, const json::Object& data);
// Category "content", outcome "success", the entry as target, params
// "content_type"; actor, source and times are left to the recorder.
Event EntryEvent(std::string action, uint32_t entryID, const json::Object& data,
                 const contenttype::ContentType& contentType);
Event ContentTypeEvent(std::string action, const contenttype::ContentType& contentType);

}  // namespace kestrune::domain::audit
