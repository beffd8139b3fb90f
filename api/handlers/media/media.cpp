/*
 * Builds the media router, writes a library item as JSON and answers uploads. NewMediaRouter fills
 * one handler from the use cases, shares it among the routes and puts a permission check in front
 * of each. A request passes the router-wide chain first, then the checks of its route, then the
 * handler. Errors that a use case throws are not caught in the upload; they travel out to the
 * nearest guard, whose table picks the answer.
 */
#include "api/handlers/media/media.h"

#include "api/middleware/audit.h"
#include "api/middleware/auth.h"
#include "api/middleware/permission.h"
#include "api/middleware/ratelimit.h"
#include "api/pkg/claims/claims.h"
#include "api/pkg/response/guard.h"
#include "api/pkg/response/response.h"
#include "api/pkg/upload/upload.h"

namespace kestrune::api::handlers::media {

namespace json = platform::json;
namespace response = pkg::response;
namespace authtoken = pkg::authtoken;

namespace {

constexpr int kUploadLimit = 120;
constexpr std::chrono::seconds kUploadWindow{60};

}  // namespace

// The item is held by reference, so it has to live until the writing is done.
void mediaItemResponse::WriteJSON(json::Writer& w) const {
  const auto& img = item.Image;
  w.BeginObject();
  w.Field("id", static_cast<uint64_t>(img.ID));
  w.Field("filename", img.Filename);
  w.Field("url", img.Path);
  w.Field("size", img.Size);
  w.Field("content_type", img.ContentType);
  // A width or height of 0 is written as null, so that clients do not take it for a real measure:
  // 800 by 0 gives 800 and null.
  w.Key("width");
  img.Width == 0 ? w.Null() : w.Int(img.Width);
  w.Key("height");
  img.Height == 0 ? w.Null() : w.Int(img.Height);
  w.Field("sha256", img.SHA256);
  w.Field("uploaded_by", item.UploadedBy);
  w.Key("created_at");
  w.Time(img.CreatedAt);
  w.Field("used_in", static_cast<int64_t>(item.UsedIn));
  w.Field("duplicate", item.Duplicate);
  w.Field("variant_count", static_cast<int64_t>(item.VariantCount));
  w.Field("variant_size", item.VariantSize);
  w.EndObject();
}

// Sets four of the use cases; the other pointers stay null until NewMediaRouter assigns them, so a
// handler made here alone cannot serve the variant, purge, delete or merge routes.
Handler NewHandler(std::shared_ptr<useCases::CreateImageUseCase> create,
                   std::shared_ptr<useCases::ListMediaUseCase> list,
                   std::shared_ptr<useCases::RenameMediaUseCase> rename,
                   std::shared_ptr<useCases::GetMediaUsageUseCase> usage) {
  Handler h;
  h.CreateUseCase = std::move(create);
  h.ListUseCase = std::move(list);
  h.RenameUseCase = std::move(rename);
  h.UsageUseCase = std::move(usage);
  return h;
}

void Handler::Upload(http::ResponseWriter& w, http::Request& r) const {
  // A request without a user ID is recorded with uploader 0.
  const uint32_t uploader = pkg::claims::UserId(r).value_or(0);
  std::unique_ptr<pkg::upload::ImageInput> input = pkg::upload::ReadImageInput(w, r, uploader);
  // Nothing is written here for a null input: the answer is left to ReadImageInput, which was
  // handed w for that.
  if (!input) return;
  const domain::image::Image created = CreateUseCase->CreateImage(r.Context(), input->Upload);
  // Optional, hence the null test. It runs before writeItem describes the image, so the variant
  // count and size in the answer can include what was just rendered.
  if (GenerateOnUploadUseCase) GenerateOnUploadUseCase->Generate(r.Context(), created);
  writeItem(w, r, created, 201);
}

http::Router NewMediaRouter(const MediaRoutes& uc, const std::vector<std::string>& trustedProxies) {
  Handler handler =
      NewHandler(uc.CreateImageUseCase, uc.ListMediaUseCase, uc.RenameMediaUseCase, uc.GetMediaUsageUseCase);
  handler.ListVariantsUseCase = uc.ListImageVariantsUseCase;
  handler.GenerateVariantUseCase = uc.GenerateImageVariantUseCase;
  handler.GenerateAllUseCase = uc.GenerateAllImageVariantsUseCase;
  handler.PurgeVariantUseCase = uc.PurgeImageVariantUseCase;
  handler.GenerateOnUploadUseCase = uc.GenerateVariantsOnUploadUseCase;
  handler.DeleteUseCase = uc.DeleteMediaUseCase;
  handler.MergeUseCase = uc.MergeMediaUseCase;
  handler.PurgeSettingsUseCase = uc.GetPurgeSettingsUseCase;
  handler.UpdatePurgeSettingsUseCase = uc.UpdatePurgeSettingsUseCase;
  handler.PreviewPurgeUseCase = uc.PreviewPurgeUseCase;
  handler.RunPurgeUseCase = uc.RunPurgeUseCase;
  // The bound routes share this one const handler, so every use case must be assigned before this
  // line.
  auto h = std::make_shared<const Handler>(std::move(handler));
  // Both permission helpers capture uc by reference, which holds because they are called only
  // while the router is being built.
  auto require = [&](std::string key) {
    return middleware::Enforce(uc.GetUserUseCase, middleware::RequirePermission(uc.CheckPermissionUseCase, key));
  };
  // media.delete may be granted for one's own images only; these routes act
  // on the whole library.
  auto requireAll = [&](std::string key) {
    return middleware::Enforce(uc.GetUserUseCase, middleware::RequireFullScope(uc.CheckPermissionUseCase, key));
  };

  // Each group of routes answers by its own table, in the guard in front of it.
  auto purgeRoute = [](http::Handler h) { return response::Guarded(writePurgeError, std::move(h)); };

  http::Router r;
  // The order matters: the guard comes first so that it encloses all later steps, and the token
  // and API key steps come before the check that someone is signed in.
  r.Use({response::Guard(writeImageError), authtoken::Verifier(uc.Token), uc.APIKeyAuth,
         middleware::AuditContext(uc.GetUserUseCase, trustedProxies), middleware::RequireSignedIn,
         authtoken::Authenticator, middleware::RequireCurrentToken(uc.GetUserUseCase),
         middleware::RequireVerifiedUser(uc.GetUserUseCase)});
  r.With({require("settings.view")})
      .Get("/purge-settings", purgeRoute(http::BindMethod(h, &Handler::GetPurgeSettings)));
  r.With({require("settings.edit_general")})
      .Patch("/purge-settings", purgeRoute(http::BindMethod(h, &Handler::UpdatePurgeSettings)));
  // The preview asks for the same full-scope permission as the purge itself.
  r.With({requireAll("media.delete")}).Get("/purge-preview", purgeRoute(http::BindMethod(h, &Handler::PreviewPurge)));
  r.With({requireAll("media.delete")}).Post("/purge", purgeRoute(http::BindMethod(h, &Handler::RunPurge)));
  // What g uses applies to these four routes only. Its guard sits inside the router-wide one and
  // so gets their errors first.
  r.Group([&](http::Router& g) {
    // The variants of one image are for people: a key is refused before
    // any permission is looked at.
    g.Use({middleware::RejectAPIKey, response::Guard(writeImageVariantError)});
    // Looking at variants takes media.view; rendering or removing them takes
    // settings.edit_general, the permission that also covers the purge settings.
    g.With({require("media.view")}).Get("/{id}/variants", http::BindMethod(h, &Handler::ListVariants));
    g.With({require("settings.edit_general")})
        .Post("/{id}/variants", http::BindMethod(h, &Handler::GenerateAllVariants));
    g.With({require("settings.edit_general")})
        .Post("/{id}/variants/{name}", http::BindMethod(h, &Handler::GenerateVariant));
    g.With({require("settings.edit_general")})
        .Delete("/{id}/variants/{name}", http::BindMethod(h, &Handler::PurgeVariant));
  });
  r.With({require("media.view")}).Get("/", response::Guarded(writeMediaListError, http::BindMethod(h, &Handler::List)));
  // The permission check stands before the limiter, so a refused request uses up none of the
  // user's 120 uploads per 60 seconds.
  r.With({require("media.upload"), middleware::NewUserRateLimiter(kUploadLimit, kUploadWindow)})
      .Post("/", response::Guarded(pkg::upload::WriteCreateError, http::BindMethod(h, &Handler::Upload)));
  r.With({requireAll("media.delete")})
      .Post("/merge", response::Guarded(writeMergeError, http::BindMethod(h, &Handler::Merge)));
  r.With({require("media.upload")})
      .Patch("/{id}", response::Guarded(writeRenameError, http::BindMethod(h, &Handler::Rename)));
  // This route and the two below have no guard of their own, so writeImageError answers for them:
  // 404 for an unknown image, 500 for the rest.
  r.With({requireAll("media.delete")}).Delete("/{id}", http::BindMethod(h, &Handler::Delete));
  // GET /purge-settings and /purge-preview fit this pattern too, so they depend on the router
  // matching fixed segments ahead of {id}.
  r.With({require("media.view")}).Get("/{id}", http::BindMethod(h, &Handler::Get));
  r.With({require("media.view")}).Get("/{id}/usage", http::BindMethod(h, &Handler::Usage));
  return r;
}

}  // namespace kestrune::api::handlers::media
