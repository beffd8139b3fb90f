/*
 * Deletes an account at its owner's request and packs an account's data into a zip archive.
 * Deletion has two phases: plan does the checks and lookups without writing, then the eraser acts
 * on what plan gathered. File removal, token revocation and the farewell mail come only after the
 * erasure, and their failures are logged without failing the request. An export first waits for
 * one of a limited number of shared slots, then builds four JSON files in turn and records the
 * export once the archive is finished.
 */
#include "internal/infrastructure/useCases/accountDataUseCases.h"

#include <algorithm>
#include <cstdio>

#include "internal/domain/transaction/transaction.h"
#include "internal/infrastructure/useCases/auditFailures.h"
#include "internal/infrastructure/useCases/userUseCases.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"
#include "platform/sched/blocking.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::useCases {

namespace errors = platform::errors;
namespace author = domain::author;
namespace image = domain::image;
namespace apikey = domain::apikey;

namespace {

// Replaces the user's name as both actor and target in the event written after the erasure, so
// that event does not carry the erased name.
constexpr std::string_view kDeletedUser = "Deleted user";

// Turns the one error named by notFound into an empty result and throws any other on. T appears
// only in the return type, so callers must spell it out.
template <typename T, typename Get>
std::optional<T> unlessNotFound(const errors::Error& notFound, Get get) {
  try {
    return get();
  } catch (const std::exception& e) {
    errors::Error err = errors::From(e);
    if (errors::Is(err, notFound)) return std::nullopt;
    throw err;
  }
}

}  // namespace

// Checks the password before anything else, then works out which roles must keep a member and
// whether the avatar may go. Nothing is written here, so a throw leaves the account as it was.
user::Erasure DeleteOwnAccountUseCase::plan(const context::Context& ctx, const user::User& u, std::string_view password,
                                            std::optional<image::Image>& avatar) {
  try {
    hasher_->Compare(ctx, u.Password, password);
  } catch (const std::exception&) {
    // A mismatch, or a hash that cannot be read: not the account's password.
    throw user::ErrWrongPassword;
  }
  user::Erasure erasure;
  erasure.UserID = u.ID;
  role::Role owner = builtInRole(ctx, *roles_, "Owner");
  std::string label;
  // An owner can be replaced only by another owner, an admin by an owner or another admin. Other
  // roles get no guard and skip the search below.
  if (u.RoleID == owner.ID) {
    erasure.GuardRoleIDs = {owner.ID};
    label = "Owner";
  } else {
    role::Role admin = builtInRole(ctx, *roles_, "Admin");
    if (u.RoleID == admin.ID) {
      erasure.GuardRoleIDs = {owner.ID, admin.ID};
      label = "Admin";
    }
  }
  if (!erasure.GuardRoleIDs.empty()) {
    bool another = false;
    for (const auto& other : users_->GetAll(ctx)) {
      // The leaving account and unverified ones do not count. If the only other owner is
      // unverified, an owner cannot leave.
      if (other.ID == u.ID || !other.IsVerified) continue;
      const auto& g = erasure.GuardRoleIDs;
      if (std::find(g.begin(), g.end(), other.RoleID) != g.end()) another = true;
    }
    if (!another) throw errors::Make<user::LastAdminError>(label);
  }
  // An account need not have an author; without one there is no avatar to look for.
  std::optional<author::Author> a =
      unlessNotFound<author::Author>(author::ErrAuthorNotFound, [&] { return authors_->GetByUserID(ctx, u.ID); });
  // Without the media seam nothing tells whether another part of the site
  // shows the avatar, so it is kept.
  if (a && a->AvatarID && avatars_) {
    avatar = unlessNotFound<image::Image>(image::ErrImageNotFound, [&] { return images_->Get(ctx, *a->AvatarID); });
    // An avatar shown anywhere else is kept: resetting it keeps its id out of the erasure and
    // stops Delete from discarding its files.
    if (avatar && !avatars_->UsedOnlyByAuthor(ctx, avatar->ID, a->ID)) avatar.reset();
  }
  if (avatar) erasure.AvatarImageID = avatar->ID;
  return erasure;
}

void DeleteOwnAccountUseCase::Delete(const context::Context& ctx, uint32_t userID, std::string_view password,
                                     std::string_view tokenID, timeutil::Time tokenExpiry) {
  // This copy is read before the erasure because the mail address and the id are still needed once
  // the account is gone.
  user::User u = users_->Get(ctx, userID);
  audit::Event failed = audit::NewEvent("user.delete_account", audit::CategoryUsers);
  failed.Target = userTarget(u);
  failed.Security = true;
  std::optional<image::Image> avatar;
  // Both the plan and the erasure run inside, so a wrong password or a last-admin refusal is
  // recorded as a failed deletion too.
  recordingFailure(ctx, *recorder_, failed, [&] {
    user::Erasure erasure = plan(ctx, u, password, avatar);
    eraser_->Erase(ctx, erasure);
  });
  // The account is gone; what follows cannot undo that and is only logged,
  // and it runs to its end even if the client has left.
  const context::Context committed = domain::transaction::AfterCommit(ctx);
  // An avatar is set only if plan had the media seam, so avatars_ needs no test of its own here.
  // The files go after the erasure, since a failed erasure must not leave an account without its
  // picture.
  if (avatar) {
    try {
      avatars_->DiscardFiles(committed, *avatar);
    } catch (const std::exception& e) {
      platform::log::Println("error when deleting the stored avatar of a deleted account: " + errors::From(e).Text());
    }
  }
  // Without a token id there is no session to revoke.
  if (!tokenID.empty()) {
    try {
      sessions_->Revoke(committed, tokenID, tokenExpiry);
    } catch (const std::exception& e) {
      platform::log::Println("error when revoking the session of a deleted account: " + errors::From(e).Text());
    }
  }
  // The job owns copies of all it uses and runs on the background context, so it depends neither
  // on this object nor on the request still being alive.
  dispatcher_->Dispatch([mail = mailRepository_, to = u.Email, data = MailAccountDeletedData{publicURL_}] {
    try {
      mail->Send(context::Background(), to, domain::mail::TemplateAccountDeleted, data.Object());
    } catch (const std::exception& e) {
      platform::log::Println("error when Send-ing the account deleted mail: " + errors::From(e).Text());
    }
  });
  audit::Event e = audit::NewEvent("user.delete_account", audit::CategoryUsers);
  e.Security = true;
  // The actor is set by hand to carry the replacement name.
  e.Actor = audit::Actor{std::string(audit::ActorUser), u.ID, std::string(kDeletedUser)};
  e.Target = audit::NewTarget("user", std::to_string(u.ID), std::string(kDeletedUser));
  recorder_->Record(ctx, std::move(e));
}

// Letters are lowered, and each run of characters other than a-z, 0-9 and the hyphen becomes one
// hyphen: "Dev__Team 7!" gives "dev-team-7-", then "dev-team-7" after the trim. A name with no
// usable character ends up empty and becomes "user". The date is the UTC day, which can differ
// from the user's local one.
std::string exportFileName(std::string_view username, timeutil::Time now) {
  std::string slug;
  for (char c : platform::text::ToLower(username)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      slug += c;
    } else if (slug.empty() || slug.back() != '-') {
      slug += '-';
    }
  }
  slug = std::string(platform::text::Trim(slug, "-"));
  if (slug.empty()) slug = "user";
  auto d = now.UTC();
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", d.year, d.month, d.day);
  return "kestrune-export-" + slug + "-" + date + ".zip";
}

namespace {

// One JSON file of the archive: indented by two spaces, one final line feed.
std::string exportFile(const auto& value) { return json::Indent(json::Marshal(value), "", "  ") + "\n"; }

// Like the writers below, this holds references only, so the values must outlive the call that
// marshals it.
struct exportKey {
  const apikey::APIKey& k;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("id", k.ID);
    w.Field("name", k.Name);
    w.Field("prefix", k.Prefix);
    w.Field("created_at", k.CreatedAt);
    w.Field("last_used_at", k.LastUsedAt);
    w.Field("revoked_at", k.RevokedAt);
    w.EndObject();
  }
};

// The fields are listed by hand, so a new user field stays out of the export until it is added
// here. The password hash is not among them.
struct exportProfile {
  const user::User& u;
  const role::Role& r;
  const std::optional<author::Author>& a;
  const std::vector<apikey::APIKey>& keys;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("id", u.ID);
    w.Field("username", u.Username);
    w.Field("display_name", u.DisplayName);
    w.Field("email", u.Email);
    w.Field("pending_email", u.PendingEmail);
    w.Key("role");
    w.BeginObject();
    w.Field("id", r.ID);
    w.Field("name", r.Name);
    w.EndObject();
    w.Field("is_verified", u.IsVerified);
    w.Field("created_at", u.CreatedAt);
    w.Field("updated_at", u.UpdatedAt);
    w.Key("author");
    // The key is written even without an author, as null, so the file keeps the same shape for
    // every account.
    if (a) {
      w.Any(a->Byline());
    } else {
      w.Null();
    }
    w.Key("api_keys");
    w.BeginArray();
    for (const auto& k : keys) w.Any(exportKey{k});
    w.EndArray();
    w.EndObject();
  }
};

struct exportAuthored {
  const std::vector<domain::article::Article>& articles;
  const std::vector<domain::entry::Entry>& entries;
  const std::map<uint32_t, std::string>& typeKeys;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Key("articles");
    w.BeginArray();
    for (const auto& a : articles) {
      w.BeginObject();
      w.Field("id", a.ID);
      w.Field("title", a.Title);
      w.Field("body", a.Body);
      w.Field("slug", a.Slug);
      w.Field("site_id", a.SiteID);
      w.Field("is_online", a.IsOnline);
      w.Field("created_at", a.CreatedAt);
      w.Field("updated_at", a.UpdatedAt);
      w.Key("authors");
      w.BeginArray();
      for (const auto& b : a.Authors) {
        w.BeginObject();
        w.Field("id", b.ID);
        w.Field("name", b.Name);
        w.Field("slug", b.Slug);
        w.EndObject();
      }
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
    w.Key("entries");
    w.BeginArray();
    for (const auto& e : entries) {
      auto it = typeKeys.find(e.ContentTypeID);
      w.BeginObject();
      w.Field("id", e.ID);
      // A content type that is gone shows its number.
      w.Field("content_type", it != typeKeys.end() ? it->second : std::to_string(e.ContentTypeID));
      w.Field("data", json::Value(e.Data));
      w.Field("created_at", e.CreatedAt);
      w.Field("updated_at", e.UpdatedAt);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
};

// Describes the uploads only; the image bytes are not part of the archive.
struct exportMedia {
  const std::vector<image::Image>& images;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Key("images");
    w.BeginArray();
    for (const auto& i : images) {
      w.BeginObject();
      w.Field("id", i.ID);
      w.Field("filename", i.Filename);
      w.Field("mime", i.ContentType);
      w.Field("size", static_cast<long long>(i.Size));
      w.Field("hash", i.SHA256);
      w.Field("uploaded_at", i.CreatedAt);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
};

// No actor is written, because build selects only events in which this account is the actor.
struct exportActivity {
  const std::vector<audit::Event>& events;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Key("events");
    w.BeginArray();
    for (const auto& e : events) {
      w.BeginObject();
      w.Field("id", static_cast<unsigned long long>(e.ID));
      w.Field("created_at", e.CreatedAt);
      w.Field("action", e.Action);
      w.Field("category", e.Category);
      w.Field("target", e.Target);
      w.Field("outcome", e.Outcome);
      w.Field("security", e.Security);
      w.Field("source", e.Source);
      w.Field("ip", e.IP);
      w.Field("user_agent", e.UserAgent);
      w.Field("params", json::Value(e.Params));
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
};

}  // namespace

UserDataExport ExportUserDataUseCase::Export(const context::Context& ctx, uint32_t userID) {
  // The callback and the guard share ownership of the slots, so these stay valid even if the use
  // case goes first.
  std::shared_ptr<slots> s = slots_;
  // Wakes the waiters when the request ends. The lock is needed: without it the notice could fall
  // between a waiter's test and its sleep and be lost. All are woken because the one whose request
  // ended cannot be singled out.
  ctx.OnDone([s] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  {
    std::unique_lock lock(s->mu);
    platform::sched::Blocking waiting;
    s->cv.wait(lock, [&] { return s->free > 0 || ctx.Done(); });
    // Only a wait that found no slot fails. If a slot is free and the request has ended as well,
    // the slot is taken and the build starts.
    if (s->free == 0) throw ctx.Err();
    s->free--;
  }
  // Created only after a slot was taken, so a failed wait gives nothing back. The destructor also
  // runs when build throws, which keeps the count right.
  struct release {
    std::shared_ptr<slots> s;
    ~release() {
      std::lock_guard lock(s->mu);
      s->free++;
      s->cv.notify_one();
    }
  } guard{s};
  return build(ctx, userID);
}

// Each block holds its lists only until its file is added, so they are not all in memory together.
UserDataExport ExportUserDataUseCase::build(const context::Context& ctx, uint32_t userID) {
  user::User u = users_->Get(ctx, userID);
  role::Role r = roles_->Get(ctx, u.RoleID);
  std::optional<author::Author> a =
      unlessNotFound<author::Author>(author::ErrAuthorNotFound, [&] { return authors_->GetByUserID(ctx, u.ID); });
  std::optional<uint32_t> authorID;
  if (a) authorID = a->ID;

  platform::zip::Writer archive;
  {
    std::vector<apikey::APIKey> keys = keys_->ListByUser(ctx, u.ID);
    // Newest first, with the higher id first for equal times, so the order does not depend on how
    // the store returned the rows.
    std::sort(keys.begin(), keys.end(), [](const apikey::APIKey& x, const apikey::APIKey& y) {
      if (x.CreatedAt != y.CreatedAt) return x.CreatedAt > y.CreatedAt;
      return x.ID > y.ID;
    });
    archive.Add("profile.json", exportFile(exportProfile{u, r, a, keys}));
  }
  {
    // Both ids are passed; the author id is empty for an account without an author.
    std::vector<domain::article::Article> articles = articles_->ListForAccount(ctx, u.ID, authorID);
    std::sort(articles.begin(), articles.end(), [](const auto& x, const auto& y) { return x.ID < y.ID; });
    std::vector<domain::entry::Entry> entries = entries_->ListByCreator(ctx, u.ID);
    std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.ID < y.ID; });
    std::map<uint32_t, std::string> typeKeys;
    // One map of all types spares a lookup per entry.
    for (const auto& ct : contentTypes_->List(ctx)) typeKeys[ct.ID] = ct.Key;
    archive.Add("authored-content.json", exportFile(exportAuthored{articles, entries, typeKeys}));
  }
  {
    std::vector<image::Image> images = images_->ListByUploader(ctx, u.ID);
    std::sort(images.begin(), images.end(), [](const auto& x, const auto& y) { return x.ID < y.ID; });
    archive.Add("uploaded-media.json", exportFile(exportMedia{images}));
  }
  {
    audit::Filter f;
    f.Actor = audit::ActorRef{std::string(audit::ActorUser), u.ID};
    std::vector<audit::Event> events;
    for (auto& e : events_->List(ctx, f).Items) {
      // Events that concern another person are left out, although this account caused them.
      if (!e.ConcernsOtherPerson(u.ID, authorID)) events.push_back(std::move(e));
    }
    std::sort(events.begin(), events.end(), [](const audit::Event& x, const audit::Event& y) {
      if (x.CreatedAt != y.CreatedAt) return x.CreatedAt > y.CreatedAt;
      return x.ID > y.ID;
    });
    archive.Add("account-activity.json", exportFile(exportActivity{events}));
  }
  UserDataExport out{exportFileName(u.Username, now_()), archive.Finish()};
  // Recorded only once the archive is complete, so a build that throws earlier leaves no export
  // event from here.
  audit::Event e = audit::NewEvent("user.export_data", audit::CategoryUsers);
  e.Target = userTarget(u);
  recorder_->Record(ctx, std::move(e));
  return out;
}

}  // namespace kestrune::infrastructure::useCases
