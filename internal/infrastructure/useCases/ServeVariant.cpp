/*
 * Answers a request for a stored image and renders the variant when no usable cached file exists.
 * Serve refuses unsupported query keys and unknown presets, then fromSource tries the cheaper
 * answers first: the original, a matching ETag, the cached file, and last a render. A render runs
 * through generated, flight, generate and render in that order, so tasks wanting the same file
 * wait for one leader. Threads share the flights_ map under flightsMu_ and the render slots under
 * a mutex of their own. Generate joins the same path at the cache lookup, after its own checks.
 */
#include "internal/infrastructure/useCases/ServeVariant.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "internal/domain/transaction/transaction.h"
#include "platform/fsutil/fsutil.h"
#include "platform/sched/blocking.h"
#include "re2/re2.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;
namespace context = platform::context;

// The state a flightCall starts in: if done were set with nothing recorded, waiters would get this
// error rather than an empty file.
const errors::Error errSharedCallNoResult = errors::New("shared call ended without a result");

// One shared render. The leader writes value, err and done under mu, and waiters read them under
// mu once done is true. The shared_ptr keeps it alive for them after the key has left flights_.
struct ServeVariantUseCase::flightCall {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  image::VariantFile value;
  errors::Error err = errSharedCallNoResult;
};

namespace {

// The query keys of on-the-fly resizing, which this system does not offer.
const std::vector<std::string>& variantParameters() {
  static const std::vector<std::string> names = image::UnsupportedQueryParameters();
  return names;
}

// The extension in lower case with its dot, from the last path segment only: "x/Photo.GIF" gives
// ".gif", while "a.b/photo" gives an empty string.
std::string lowerExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(base.substr(dot));
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// FullMatch needs the whole name to match, so a malformed name is refused before the repository is
// asked. The pattern is compiled once, on first use.
bool isUnknownVariantName(const std::string& name) {
  static const RE2 pattern{std::string(image::VariantNamePattern)};
  return !RE2::FullMatch(name, pattern);
}

}  // namespace

// Goes by the extension of the stored name. The stream is not rewound here after the GIF check, so
// render opens the source anew.
bool servedAsIs(std::string_view storedName, std::istream& source) {
  std::string ext = lowerExtension(storedName);
  if (ext == ".svg") return true;
  if (ext != ".gif") return false;
  try {
    return image::IsAnimatedGIF(source);
  } catch (const errors::Error&) {
    // An unparsable GIF is left to the renderer, which reports it.
    return false;
  }
}

ServeVariantUseCase::ServeVariantUseCase(std::shared_ptr<image::VariantRepository> variants,
                                         std::shared_ptr<image::VariantFileRepository> files,
                                         std::shared_ptr<image::Repository> images,
                                         std::shared_ptr<image::Storage> storage,
                                         std::shared_ptr<image::VariantRenderer> renderer, ServeVariantLimits limits)
    : variants_(std::move(variants)),
      files_(std::move(files)),
      images_(std::move(images)),
      storage_(std::move(storage)),
      renderer_(std::move(renderer)),
      limits_(limits),
      slots_(std::make_shared<renderSlots>()) {
  // At least one slot: with none, takeSlot would wait until its context ended and no render could
  // start.
  slots_->free = std::max(1, limits.MaxConcurrentRenders);
}

// The tracker is optional, so each use checks it for null. Set it before requests are served,
// since tracker_ is read without a lock.
ServeVariantUseCase& ServeVariantUseCase::WithUsageTracker(std::shared_ptr<image::VariantUsageTracker> tracker) {
  tracker_ = std::move(tracker);
  return *this;
}

ServedVariant ServeVariantUseCase::Serve(const ServeVariantRequest& request) {
  try {
    return serve(request);
  } catch (const std::exception& e) {
    // Refusals are counted here, so each counts once whichever step of serve threw it. Other
    // errors pass through uncounted.
    errors::Error err = errors::From(e);
    if (tracker_ && (errors::Is(err, image::ErrUnknownVariant) || errors::Is(err, image::ErrUnsupportedParameter))) {
      tracker_->RecordRejection();
    }
    throw err;
  }
}

ServedVariant ServeVariantUseCase::serve(const ServeVariantRequest& request) {
  // The outer loop runs over the refused keys, so the error names the first one in that list, not
  // the first in the query.
  for (const auto& name : variantParameters()) {
    if (std::find(request.Parameters.begin(), request.Parameters.end(), name) != request.Parameters.end()) {
      throw image::NewUnsupportedParameterError(name);
    }
  }
  // An absent variant ends here, before library or storage is asked. An empty name is present and
  // goes on to be refused as unknown.
  if (!request.Variant) return ServedVariant{.Original = true};
  image::Variant variant = enabledVariant(request.Context, *request.Variant);
  return fromSource(request, variant);
}

// Malformed, missing and disabled names all give the same error, so a client cannot tell a
// disabled preset from one that does not exist.
image::Variant ServeVariantUseCase::enabledVariant(const context::Context& ctx, const std::string& name) {
  if (isUnknownVariantName(name)) throw image::NewUnknownVariantError(name);
  image::Variant v;
  try {
    v = variants_->Get(ctx, name);
  } catch (const errors::Error& e) {
    if (errors::Is(e, image::ErrVariantNotFound)) throw image::NewUnknownVariantError(name);
    throw;
  }
  // A database that matches names without regard to case does not make
  // "Thumb" the preset "thumb".
  if (!v.Enabled || v.Name != name) throw image::NewUnknownVariantError(name);
  return v;
}

ServedVariant ServeVariantUseCase::fromSource(const ServeVariantRequest& request, const image::Variant& variant) {
  const context::Context& ctx = request.Context;
  // Storage can hold files that belong to no image in the library; those get no variants.
  if (!images_->ExistsByStoredName(ctx, request.StoredName)) throw image::ErrImageNotFound;
  image::Blob source = storage_->Open(ctx, request.StoredName);
  // Comes before the size check, so a large SVG or animated GIF is still served: it needs no
  // render.
  if (servedAsIs(request.StoredName, *source.Content)) return ServedVariant{.Original = true};
  if (source.Size > limits_.MaxSourceBytes) throw image::ErrSourceTooLarge;
  image::VariantSettings settings = variant.Settings();
  // The tag is made from the settings and the stored name, not from the cached file, so a match
  // can be answered before any file exists.
  std::string etag = image::VariantETag(settings, request.StoredName);
  if (image::ETagMatches(request.IfNoneMatch, etag)) {
    if (tracker_) tracker_->RecordHit(variant.Name, request.StoredName);
    return ServedVariant{.NotModified = true, .ETag = etag};
  }
  std::string fingerprint = settings.Fingerprint();
  lookup found = lookupCached(ctx, variant, request.StoredName, fingerprint, etag);
  if (found.hit) {
    if (tracker_) tracker_->RecordHit(variant.Name, request.StoredName);
    return std::move(*found.hit);
  }
  image::VariantFile file = generated(ctx, request.StoredName, fingerprint, variant, found.stale);
  std::optional<ServedVariant> served = serveFile(ctx, file, etag);
  // The file can vanish between generating and opening it; that ends the request with an error
  // instead of another render.
  if (!served) throw image::ErrStoredContentNotFound;
  if (tracker_) tracker_->RecordHit(variant.Name, request.StoredName);
  return std::move(*served);
}

// A hit needs a row with the current fingerprint and a file that still opens. Otherwise the row,
// if there is one, comes back as stale, and generate replaces it.
ServeVariantUseCase::lookup ServeVariantUseCase::lookupCached(const context::Context& ctx,
                                                              const image::Variant& variant,
                                                              std::string_view storedName,
                                                              const std::string& fingerprint, const std::string& etag) {
  std::optional<image::VariantFile> row = files_->Find(ctx, variant.Name, storedName);
  if (row && row->Fingerprint == fingerprint) {
    std::optional<ServedVariant> hit = serveFile(ctx, *row, etag);
    if (hit) return lookup{std::move(hit), std::nullopt};
  }
  return lookup{std::nullopt, std::move(row)};
}

std::optional<ServedVariant> ServeVariantUseCase::serveFile(const context::Context& ctx, const image::VariantFile& file,
                                                            const std::string& etag) {
  try {
    image::Blob blob = storage_->Open(ctx, file.CachedName);
    return ServedVariant{.ETag = etag,
                         .ContentType = file.ContentType,
                         .Content = std::move(blob.Content),
                         .Size = blob.Size,
                         .ModTime = blob.ModTime};
  } catch (const errors::Error& e) {
    // Just a missing file counts as a miss. Other storage errors go to the caller and do not set
    // off a render.
    if (errors::Is(e, image::ErrStoredContentNotFound)) return std::nullopt;
    throw;
  }
}

image::VariantFile ServeVariantUseCase::generated(const context::Context& ctx, std::string_view storedName,
                                                  const std::string& fingerprint, const image::Variant& variant,
                                                  const std::optional<image::VariantFile>& stale) {
  // With the fingerprint in the key, a request made after a settings change does not join a render
  // that uses the old settings.
  std::string key = variant.Name + "|" + fingerprint + "|" + std::string(storedName);
  for (;;) {
    try {
      return flight(key, [&] { return generate(ctx, storedName, fingerprint, variant, stale); });
    } catch (const errors::Error& e) {
      // The task that led the flight was cancelled while this one is still
      // wanted: lead or join a new flight.
      if (ctx.Done() || !errors::Is(e, context::ErrCanceled)) throw;
    }
  }
}

// The first caller for a key leads and runs work on its own thread. Callers that find the key wait
// and get a copy of the leader's value, or its error.
image::VariantFile ServeVariantUseCase::flight(const std::string& key,
                                               const std::function<image::VariantFile()>& work) {
  std::shared_ptr<flightCall> call;
  {
    std::unique_lock lock(flightsMu_);
    auto it = flights_.find(key);
    if (it != flights_.end()) {
      call = it->second;
      // The leader needs flightsMu_ in finish to erase the key, so it must not be held during the
      // wait.
      lock.unlock();
      std::unique_lock wait(call->mu);
      platform::sched::Blocking waiting;  // for the render another request runs
      call->cv.wait(wait, [&] { return call->done; });
      if (call->err) throw call->err;
      return call->value;
    }
    call = std::make_shared<flightCall>();
    // Entered under the same lock as the lookup, so two callers cannot both lead one key.
    flights_.emplace(key, call);
  }
  // However the work ends, the key goes first and then the waiters wake.
  auto finish = [&] {
    {
      // Were the waiters woken first, one that retries in generated after a cancellation could
      // find this finished call again and get the same error.
      std::lock_guard lock(flightsMu_);
      flights_.erase(key);
    }
    std::lock_guard lock(call->mu);
    call->done = true;
    call->cv.notify_all();
  };
  try {
    image::VariantFile value = work();
    {
      // The lock ends with this block because finish locks call->mu itself, and std::mutex is not
      // recursive.
      std::lock_guard lock(call->mu);
      call->value = value;
      call->err = {};
    }
    finish();
    return value;
  } catch (const std::exception& e) {
    errors::Error err = errors::From(e);
    {
      std::lock_guard lock(call->mu);
      call->err = err;
    }
    finish();
    throw err;
  }
}

// Writes the file, then the row, then deletes the old file, so a saved row names a file that has
// already been written.
image::VariantFile ServeVariantUseCase::generate(const context::Context& ctx, std::string_view storedName,
                                                 const std::string& fingerprint, const image::Variant& variant,
                                                 const std::optional<image::VariantFile>& stale) {
  // Looked up again, since the caller's lookup came before this flight. If stale names file A,
  // whose content is gone, a row still naming A is rendered again; a row naming B with the current
  // fingerprint is returned as it is.
  std::optional<image::VariantFile> row = files_->Find(ctx, variant.Name, storedName);
  // Another task or process has just made it.
  if (row && row->Fingerprint == fingerprint && (!stale || row->CachedName != stale->CachedName)) return *row;
  image::RenderedVariant rendered = render(ctx, storedName, variant.Settings());
  std::istringstream content(rendered.Content);
  std::string cachedName = storage_->Put(ctx, rendered.ContentType, content);
  image::VariantFile saved;
  try {
    saved =
        files_->Save(ctx, image::VariantFile{0, variant.Name, std::string(storedName), cachedName, rendered.ContentType,
                                             static_cast<int64_t>(rendered.Content.size()), fingerprint});
  } catch (const std::exception& e) {
    errors::Error err = errors::From(e);
    try {
      // Also when the save failed because the client went away.
      storage_->Delete(domain::transaction::AfterCommit(ctx), cachedName);
    } catch (const std::exception&) {
      // The save error is what the caller needs to know.
    }
    throw err;
  }
  // The names are compared so that the file just saved is not deleted if storage gave it the old
  // name.
  if (stale && !stale->CachedName.empty() && stale->CachedName != cachedName) {
    try {
      // The new file's row is stored; the old file follows it out even when
      // the client has gone.
      storage_->Delete(domain::transaction::AfterCommit(ctx), stale->CachedName);
    } catch (const std::exception&) {
      // An orphaned old file costs only space.
    }
  }
  return saved;
}

// Returns with one slot taken, to be given back through giveSlot, or throws the context's error
// with none taken.
void ServeVariantUseCase::takeSlot(const context::Context& ctx) {
  {
    std::lock_guard lock(slots_->mu);
    if (slots_->free > 0) {
      --slots_->free;
      return;
    }
  }
  // Registered outside the lock: a context that has already ended runs the
  // callback at once, on this thread. The slots are shared, so a context
  // ending after this use case is gone touches nothing freed.
  ctx.OnDone([slots = slots_] {
    // The lock closes the gap between a waiter's check of ctx.Done() and its falling asleep; a
    // notification sent in that gap would be lost.
    std::lock_guard lock(slots->mu);
    slots->freed.notify_all();
  });
  std::unique_lock lock(slots_->mu);
  platform::sched::Blocking waiting;
  slots_->freed.wait(lock, [&] { return slots_->free > 0 || ctx.Done(); });
  // Checked before the count goes down, so a task whose context has ended leaves a free slot to
  // others.
  if (ctx.Done()) throw ctx.Err();
  --slots_->free;
}

void ServeVariantUseCase::giveSlot() {
  std::lock_guard lock(slots_->mu);
  ++slots_->free;
  // Wakes all, because a single woken waiter might be one whose context has ended, leaving the
  // slot unused while others sleep.
  slots_->freed.notify_all();
}

// The slot is taken before the source is read, so the limit also bounds memory: by default at most
// 4 sources of 10485761 bytes each are read at once.
image::RenderedVariant ServeVariantUseCase::render(const context::Context& ctx, std::string_view storedName,
                                                   const image::VariantSettings& settings) {
  takeSlot(ctx);
  // Built after takeSlot has returned, so a throw during the wait gives back nothing; every later
  // exit, by return or by throw, frees the slot.
  struct slotGuard {
    ServeVariantUseCase* self;
    ~slotGuard() { self->giveSlot(); }
  } guard{this};
  std::string data;
  {
    image::Blob source = storage_->Open(ctx, storedName);
    // One byte over the limit is enough to tell the cases apart: with a limit of 100, a source of
    // 100 bytes passes and one of 101 or more is refused.
    data = platform::fsutil::ReadAtMost(*source.Content, static_cast<size_t>(limits_.MaxSourceBytes) + 1);
    if (source.Content->bad()) throw errors::New("reading the source image failed");
  }
  if (static_cast<int64_t>(data.size()) > limits_.MaxSourceBytes) throw image::ErrSourceTooLarge;
  // One stream over the bytes serves the header check and the render, so a
  // source of several megabytes is not copied for each.
  std::istringstream in(std::move(data));
  // The declared size is checked before Render, so a small file that declares a huge picture is
  // refused without being rendered.
  std::pair<int64_t, int64_t> declared;
  try {
    declared = renderer_->DeclaredSize(in);
  } catch (const std::exception& e) {
    errors::Error cause = errors::From(e);
    throw errors::WithText(std::string(image::ErrSourceNotReadable.what()) + ": " + cause.what(),
                           image::ErrSourceNotReadable, cause);
  }
  // Both sides fit in 32 bits for every format, so the product cannot
  // overflow.
  if (declared.first * declared.second > limits_.MaxSourcePixels) throw image::ErrSourceTooLarge;
  // DeclaredSize may leave the stream in a failed state, in which seekg would not move, so the
  // flags are cleared first.
  in.clear();
  in.seekg(0);
  return renderer_->Render(in, settings);
}

image::VariantFile ServeVariantUseCase::Generate(const context::Context& ctx, std::string_view storedName,
                                                 const image::Variant& variant) {
  image::Blob source = storage_->Open(ctx, storedName);
  if (servedAsIs(storedName, *source.Content)) throw image::ErrNoVariantsForFormat;
  if (source.Size > limits_.MaxSourceBytes) throw image::ErrSourceTooLarge;
  image::VariantSettings settings = variant.Settings();
  std::string fingerprint = settings.Fingerprint();
  lookup found = lookupCached(ctx, variant, storedName, fingerprint, image::VariantETag(settings, storedName));
  if (found.hit) {
    // The open file has shown that the hit is real; just the row is returned, so the stream is
    // closed.
    found.hit->Content.reset();
    // A purge or a delete may take the row between the hit and this read:
    // then it is a miss like any other.
    std::optional<image::VariantFile> row = files_->Find(ctx, variant.Name, storedName);
    if (row && row->Fingerprint == fingerprint) return *row;
    // Replaces the earlier view: empty if the row was deleted, or a row whose fingerprint has
    // changed meanwhile.
    found.stale = std::move(row);
  }
  return generated(ctx, storedName, fingerprint, variant, found.stale);
}

}  // namespace kestrune::infrastructure::useCases
