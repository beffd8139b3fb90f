/*
 * Binds database column names to members of the row records, with one explicit specialization of
 * Codec per record. A call returns a shared constant RowCodec whose field list is filled on the
 * first call and reused afterwards. The order of the Add calls is the contract: SelectList writes
 * the names in that order, Values emits values in it, and Scan assigns fetched values to members
 * by position alone. A query whose result goes to Scan should therefore take its column list from
 * the same codec.
 */
#include "internal/infrastructure/persistence/models/codec.h"

namespace kestrune::infrastructure::persistence::models {

// A full specialization is an ordinary function, not a template, so it is defined once in a source
// file; the same body in a header without inline would give duplicate definitions at link time.
// Callers must see it declared before they use Codec<Article>, because the primary template has no
// body.
template <>
const RowCodec<Article>& Codec<Article>() {
  // C++ runs a function-local static initializer once, on the first call, and makes concurrent
  // first callers wait for it. The lambda allows a const object to be built through repeated Add
  // calls. Nothing changes the list afterwards, so threads can read it without a lock, and
  // references to it stay valid until static destruction.
  static const RowCodec<Article> codec = [] {
    RowCodec<Article> c;
    // Positions count from 0: title is values[4] and body is values[5]. Inserting or moving an
    // entry shifts all the later ones. A database that gained a column through ALTER TABLE can
    // hold it at the end of the table, so SELECT * need not match this order, while SelectList
    // does.
    c.Add("id", &Article::ID)
        .Add("created_at", &Article::CreatedAt)
        .Add("updated_at", &Article::UpdatedAt)
        .Add("deleted_at", &Article::DeletedAt)
        .Add("title", &Article::Title)
        .Add("body", &Article::Body)
        .Add("is_online", &Article::IsOnline)
        .Add("site_id", &Article::SiteID)
        .Add("created_by", &Article::CreatedBy)
        .Add("slug", &Article::Slug)
        .Add("excerpt", &Article::Excerpt)
        .Add("seo_title", &Article::SEOTitle)
        .Add("seo_description", &Article::SEODescription)
        .Add("cover_image_id", &Article::CoverImageID)
        .Add("cover_image_alt", &Article::CoverImageAlt)
        .Add("social_title", &Article::SocialTitle)
        .Add("social_description", &Article::SocialDescription)
        .Add("social_image_id", &Article::SocialImageID)
        .Add("canonical_url", &Article::CanonicalURL)
        .Add("noindex", &Article::Noindex)
        .Add("seo_dismissed", &Article::SEODismissed)
        .Add("lang", &Article::Lang)
        .Add("story_id", &Article::StoryID)
        .Add("content_revision", &Article::ContentRevision)
        .Add("edit_revision", &Article::EditRevision)
        .Add("source_article_id", &Article::SourceArticleID)
        .Add("source_revision", &Article::SourceRevision)
        .Add("retired_id", &Article::RetiredID)
        .Add("seo_status", &Article::SEOStatus)
        .Add("seo_suggestions", &Article::SEOSuggestions)
        .Add("seo_version", &Article::SEOVersion)
        .Add("schedule_publish_at", &Article::SchedulePublishAt)
        .Add("schedule_by", &Article::ScheduleBy)
        .Add("schedule_at", &Article::ScheduleAt)
        .Add("schedule_ran_at", &Article::ScheduleRanAt)
        .Add("schedule_failure_reason", &Article::ScheduleFailureReason)
        .Add("schedule_failed_at", &Article::ScheduleFailedAt)
        .Add("published_at", &Article::PublishedAt)
        .Add("schedule_api_key_id", &Article::ScheduleAPIKeyID);
    // The stored getters and setters capture a pointer to member, not the codec, so the list can
    // leave the lambda by move or copy without dangling.
    return c;
  }();
  return codec;
}

template <>
const RowCodec<Story>& Codec<Story>() {
  static const RowCodec<Story> codec = [] {
    RowCodec<Story> c;
    // SelectList() gives "id, created_at" and SelectList("s") gives "s.id, s.created_at". The
    // prefixed form keeps a join unambiguous when the other table has columns of the same name.
    c.Add("id", &Story::ID).Add("created_at", &Story::CreatedAt);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<ArticleAuthor>& Codec<ArticleAuthor>() {
  static const RowCodec<ArticleAuthor> codec = [] {
    RowCodec<ArticleAuthor> c;
    // Scan looks at no names, so a hand-written query that fetches author_id before article_id
    // would load each id into the other's member.
    c.Add("id", &ArticleAuthor::ID)
        .Add("article_id", &ArticleAuthor::ArticleID)
        .Add("author_id", &ArticleAuthor::AuthorID)
        .Add("position", &ArticleAuthor::Position);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<Site>& Codec<Site>() {
  static const RowCodec<Site> codec = [] {
    RowCodec<Site> c;
    // name and site_name are separate columns at positions 1 and 8, bound to separate members. The
    // string and the member pointer are tied together by nothing but this line, so they have to be
    // edited as a pair.
    c.Add("id", &Site::ID)
        .Add("name", &Site::Name)
        .Add("site_key", &Site::SiteKey)
        .Add("base_url", &Site::BaseURL)
        .Add("default_social_image_id", &Site::DefaultSocialImageID)
        .Add("default_robots", &Site::DefaultRobots)
        .Add("locale", &Site::Locale)
        .Add("is_default", &Site::IsDefault)
        .Add("site_name", &Site::SiteName)
        .Add("title_template", &Site::TitleTemplate)
        .Add("default_description", &Site::DefaultDescription)
        .Add("public_url_pattern", &Site::PublicURLPattern)
        .Add("time_zone", &Site::TimeZone)
        .Add("created_at", &Site::CreatedAt)
        .Add("updated_at", &Site::UpdatedAt);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<SiteLanguage>& Codec<SiteLanguage>() {
  static const RowCodec<SiteLanguage> codec = [] {
    RowCodec<SiteLanguage> c;
    // There is no id column here: values[0] is site_id and values[1] is lang. Code that works over
    // several codecs can't assume that the first value is a row id.
    c.Add("site_id", &SiteLanguage::SiteID)
        .Add("lang", &SiteLanguage::Lang)
        .Add("is_default", &SiteLanguage::IsDefault)
        .Add("enabled", &SiteLanguage::Enabled)
        .Add("confirmed", &SiteLanguage::Confirmed)
        .Add("social_locale", &SiteLanguage::SocialLocale)
        .Add("created_at", &SiteLanguage::CreatedAt)
        .Add("updated_at", &SiteLanguage::UpdatedAt);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<Author>& Codec<Author>() {
  static const RowCodec<Author> codec = [] {
    RowCodec<Author> c;
    // The order is the declared one, so created_at and updated_at come last, at positions 8 and 9,
    // whereas in Article they follow the id directly.
    c.Add("id", &Author::ID)
        .Add("name", &Author::Name)
        .Add("slug", &Author::Slug)
        .Add("bio", &Author::Bio)
        .Add("avatar_id", &Author::AvatarID)
        .Add("website", &Author::Website)
        .Add("social_links", &Author::SocialLinks)
        .Add("user_id", &Author::UserID)
        .Add("created_at", &Author::CreatedAt)
        .Add("updated_at", &Author::UpdatedAt);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<ContentType>& Codec<ContentType>() {
  static const RowCodec<ContentType> codec = [] {
    RowCodec<ContentType> c;
    // The column type_key is bound to the member Key, so the two names can't be derived from each
    // other by changing case. SQL text and Value lookups need "type_key"; Value(row, "key")
    // throws.
    c.Add("id", &ContentType::ID)
        .Add("type_key", &ContentType::Key)
        .Add("name", &ContentType::Name)
        .Add("icon", &ContentType::Icon)
        .Add("fields", &ContentType::Fields)
        .Add("single", &ContentType::Single)
        .Add("created_at", &ContentType::CreatedAt)
        .Add("updated_at", &ContentType::UpdatedAt);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<Entry>& Codec<Entry>() {
  static const RowCodec<Entry> codec = [] {
    RowCodec<Entry> c;
    // created_by and updated_by sit at positions 3 and 4, ahead of the two time columns at 5 and
    // 6.
    c.Add("id", &Entry::ID)
        .Add("content_type_id", &Entry::ContentTypeID)
        .Add("data", &Entry::Data)
        .Add("created_by", &Entry::CreatedBy)
        .Add("updated_by", &Entry::UpdatedBy)
        .Add("created_at", &Entry::CreatedAt)
        .Add("updated_at", &Entry::UpdatedAt);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<HistoryVersion>& Codec<HistoryVersion>() {
  static const RowCodec<HistoryVersion> codec = [] {
    RowCodec<HistoryVersion> c;
    // Scan accepts a short row, so a query that selects just the first ten columns, id to
    // created_at, still fills those members and leaves data, size_bytes and restored_from as a new
    // record has them. That works for a leading run of columns, not for a gap in the middle.
    c.Add("id", &HistoryVersion::ID)
        .Add("subject_kind", &HistoryVersion::SubjectKind)
        .Add("subject_id", &HistoryVersion::SubjectID)
        .Add("number", &HistoryVersion::Number)
        .Add("subject_type_key", &HistoryVersion::SubjectTypeKey)
        .Add("action", &HistoryVersion::Action)
        .Add("actor_type", &HistoryVersion::ActorType)
        .Add("actor_id", &HistoryVersion::ActorID)
        .Add("actor_name", &HistoryVersion::ActorName)
        .Add("created_at", &HistoryVersion::CreatedAt)
        .Add("data", &HistoryVersion::Data)
        .Add("size_bytes", &HistoryVersion::SizeBytes)
        .Add("restored_from", &HistoryVersion::RestoredFrom);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<HistorySettings>& Codec<HistorySettings>() {
  static const RowCodec<HistorySettings> codec = [] {
    RowCodec<HistorySettings> c;
    // Add takes a pointer to a member of the codec's own record, so naming a member of another
    // class that also has RetentionDays, such as AuditSettings, does not compile.
    c.Add("id", &HistorySettings::ID)
        .Add("enabled", &HistorySettings::Enabled)
        .Add("retention_days", &HistorySettings::RetentionDays)
        .Add("max_mb", &HistorySettings::MaxMB)
        .Add("excluded_types", &HistorySettings::ExcludedTypes);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<Image>& Codec<Image>() {
  static const RowCodec<Image> codec = [] {
    RowCodec<Image> c;
    // deleted_at is converted like the other columns and nothing is filtered on it. A query that
    // wants to leave out rows with that column set has to say so in its WHERE clause.
    // &Image::ContentType names the member, not the record type ContentType of this namespace.
    c.Add("id", &Image::ID)
        .Add("created_at", &Image::CreatedAt)
        .Add("updated_at", &Image::UpdatedAt)
        .Add("deleted_at", &Image::DeletedAt)
        .Add("path", &Image::Path)
        .Add("filename", &Image::Filename)
        .Add("size", &Image::Size)
        .Add("content_type", &Image::ContentType)
        .Add("width", &Image::Width)
        .Add("height", &Image::Height)
        .Add("sha256", &Image::SHA256)
        .Add("uploaded_by_id", &Image::UploadedByID);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<ImageVariant>& Codec<ImageVariant>() {
  static const RowCodec<ImageVariant> codec = [] {
    RowCodec<ImageVariant> c;
    // This record has no id column either; name comes first, so values[0] holds the variant's
    // name.
    c.Add("name", &ImageVariant::Name)
        .Add("width", &ImageVariant::Width)
        .Add("height", &ImageVariant::Height)
        .Add("fit", &ImageVariant::Fit)
        .Add("format", &ImageVariant::Format)
        .Add("quality", &ImageVariant::Quality)
        .Add("generate_on_upload", &ImageVariant::GenerateOnUpload)
        .Add("enabled", &ImageVariant::Enabled)
        .Add("created_at", &ImageVariant::CreatedAt)
        .Add("updated_at", &ImageVariant::UpdatedAt);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<ImageVariantFile>& Codec<ImageVariantFile>() {
  static const RowCodec<ImageVariantFile> codec = [] {
    RowCodec<ImageVariantFile> c;
    // variant_name, source_name and cached_name are neighbours at positions 1 to 3. A fetch that
    // reorders them would still scan, with the names in the wrong members.
    c.Add("id", &ImageVariantFile::ID)
        .Add("variant_name", &ImageVariantFile::VariantName)
        .Add("source_name", &ImageVariantFile::SourceName)
        .Add("cached_name", &ImageVariantFile::CachedName)
        .Add("content_type", &ImageVariantFile::ContentType)
        .Add("size", &ImageVariantFile::Size)
        .Add("fingerprint", &ImageVariantFile::Fingerprint)
        .Add("created_at", &ImageVariantFile::CreatedAt)
        .Add("last_requested_at", &ImageVariantFile::LastRequestedAt);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<ImageVariantRejectionDay>& Codec<ImageVariantRejectionDay>() {
  static const RowCodec<ImageVariantRejectionDay> codec = [] {
    RowCodec<ImageVariantRejectionDay> c;
    // SelectList writes column names bare, while the DDL builders quote them. A name such as day
    // or count must therefore be usable unquoted in each supported database.
    c.Add("id", &ImageVariantRejectionDay::ID)
        .Add("day", &ImageVariantRejectionDay::Day)
        .Add("count", &ImageVariantRejectionDay::Count);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<PurgeSettings>& Codec<PurgeSettings>() {
  static const RowCodec<PurgeSettings> codec = [] {
    RowCodec<PurgeSettings> c;
    // Whether a NULL last_purge_at stays empty or turns into the zero value depends on the
    // member's type: detail::Assign keeps NULL just for std::optional members.
    c.Add("id", &PurgeSettings::ID)
        .Add("auto_purge_enabled", &PurgeSettings::AutoPurgeEnabled)
        .Add("auto_purge_interval_days", &PurgeSettings::AutoPurgeIntervalDays)
        .Add("last_purge_at", &PurgeSettings::LastPurgeAt)
        .Add("last_purge_merged", &PurgeSettings::LastPurgeMerged)
        .Add("last_purge_articles_updated", &PurgeSettings::LastPurgeArticlesUpdated)
        .Add("enabled_at", &PurgeSettings::EnabledAt);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<User>& Codec<User>() {
  static const RowCodec<User> codec = [] {
    RowCodec<User> c;
    // SelectList and Values include password and the reset, verification and email change codes.
    // Code that must not load or pass on those columns has to choose its columns itself. The test
    // of Values and Scan relies on id and username being the first two entries.
    c.Add("id", &User::ID)
        .Add("username", &User::Username)
        .Add("password", &User::Password)
        .Add("password_reset_code", &User::PasswordResetCode)
        .Add("email", &User::Email)
        .Add("display_name", &User::DisplayName)
        .Add("is_verified", &User::IsVerified)
        .Add("role_id", &User::RoleID)
        .Add("role_assigned_by_id", &User::RoleAssignedByID)
        .Add("verification_code", &User::VerificationCode)
        .Add("verification_expiration", &User::VerificationExpiration)
        .Add("password_reset_expiration", &User::PasswordResetExpiration)
        .Add("pending_email", &User::PendingEmail)
        .Add("email_change_code", &User::EmailChangeCode)
        .Add("email_change_expiration", &User::EmailChangeExpiration)
        .Add("token_version", &User::TokenVersion)
        .Add("created_at", &User::CreatedAt)
        .Add("updated_at", &User::UpdatedAt);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<Role>& Codec<Role>() {
  static const RowCodec<Role> codec = [] {
    RowCodec<Role> c;
    // Unlike User, this list has no created_at: updated_at at position 6 is followed directly by
    // updated_by at 7.
    c.Add("id", &Role::ID)
        .Add("name", &Role::Name)
        .Add("description", &Role::Description)
        .Add("built_in", &Role::BuiltIn)
        .Add("locked", &Role::Locked)
        .Add("version", &Role::Version)
        .Add("updated_at", &Role::UpdatedAt)
        .Add("updated_by", &Role::UpdatedBy);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<RolePermission>& Codec<RolePermission>() {
  static const RowCodec<RolePermission> codec = [] {
    RowCodec<RolePermission> c;
    // Add deduces the value type from the member, so changing a member's type in the record
    // changes the conversion both ways without an edit to this list.
    c.Add("id", &RolePermission::ID)
        .Add("role_id", &RolePermission::RoleID)
        .Add("permission_key", &RolePermission::PermissionKey)
        .Add("scope", &RolePermission::Scope);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<Invite>& Codec<Invite>() {
  static const RowCodec<Invite> codec = [] {
    RowCodec<Invite> c;
    // code_digest is declared last, after created_at, and not beside hashed_code. Grouping the two
    // here would break the match with the table's declared order.
    c.Add("id", &Invite::ID)
        .Add("email", &Invite::Email)
        .Add("hashed_code", &Invite::HashedCode)
        .Add("expires_at", &Invite::ExpiresAt)
        .Add("invited_by", &Invite::InvitedBy)
        .Add("role_id", &Invite::RoleID)
        .Add("accepted_at", &Invite::AcceptedAt)
        .Add("created_at", &Invite::CreatedAt)
        .Add("code_digest", &Invite::CodeDigest);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<APIKey>& Codec<APIKey>() {
  static const RowCodec<APIKey> codec = [] {
    RowCodec<APIKey> c;
    // The three times expires_at, revoked_at and last_used_at occupy positions 5 to 7 in that
    // order. Swapping two of them in a query would give plausible but wrong times.
    c.Add("id", &APIKey::ID)
        .Add("user_id", &APIKey::UserID)
        .Add("name", &APIKey::Name)
        .Add("prefix", &APIKey::Prefix)
        .Add("hashed_key", &APIKey::HashedKey)
        .Add("expires_at", &APIKey::ExpiresAt)
        .Add("revoked_at", &APIKey::RevokedAt)
        .Add("last_used_at", &APIKey::LastUsedAt)
        .Add("created_at", &APIKey::CreatedAt);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<Passkey>& Codec<Passkey>() {
  static const RowCodec<Passkey> codec = [] {
    RowCodec<Passkey> c;
    // Values converts each listed member into a newly built list, so the result for one Passkey
    // has ten entries, and later changes to the list leave the record alone.
    c.Add("id", &Passkey::ID)
        .Add("user_id", &Passkey::UserID)
        .Add("name", &Passkey::Name)
        .Add("credential_id", &Passkey::CredentialID)
        .Add("credential_hash", &Passkey::CredentialHash)
        .Add("public_key", &Passkey::PublicKey)
        .Add("sign_count", &Passkey::SignCount)
        .Add("flags", &Passkey::Flags)
        .Add("last_used_at", &Passkey::LastUsedAt)
        .Add("created_at", &Passkey::CreatedAt);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<PasskeyChallenge>& Codec<PasskeyChallenge>() {
  static const RowCodec<PasskeyChallenge> codec = [] {
    RowCodec<PasskeyChallenge> c;
    // Value("expires_at") finds the last of five entries by comparing names from the front, so the
    // lookup does not depend on the position, as Scan does.
    c.Add("id", &PasskeyChallenge::ID)
        .Add("purpose", &PasskeyChallenge::Purpose)
        .Add("user_id", &PasskeyChallenge::UserID)
        .Add("session", &PasskeyChallenge::Session)
        .Add("expires_at", &PasskeyChallenge::ExpiresAt);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<RevokedSession>& Codec<RevokedSession>() {
  static const RowCodec<RevokedSession> codec = [] {
    RowCodec<RevokedSession> c;
    // Scan stops at the shorter of the two lists. A row with further values after id and
    // expires_at, as from a join, fills these two members and ignores the rest.
    c.Add("id", &RevokedSession::ID).Add("expires_at", &RevokedSession::ExpiresAt);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<AuditEvent>& Codec<AuditEvent>() {
  static const RowCodec<AuditEvent> codec = [] {
    RowCodec<AuditEvent> c;
    // A Value lookup is a linear search: asking for "changes" compares all 18 names. Code that
    // needs several columns of many events does better with one call to Values.
    c.Add("id", &AuditEvent::ID)
        .Add("created_at", &AuditEvent::CreatedAt)
        .Add("action", &AuditEvent::Action)
        .Add("category", &AuditEvent::Category)
        .Add("actor_type", &AuditEvent::ActorType)
        .Add("actor_id", &AuditEvent::ActorID)
        .Add("actor_name", &AuditEvent::ActorName)
        .Add("target_type", &AuditEvent::TargetType)
        .Add("target_id", &AuditEvent::TargetID)
        .Add("target_name", &AuditEvent::TargetName)
        .Add("outcome", &AuditEvent::Outcome)
        .Add("failure_reason", &AuditEvent::FailureReason)
        .Add("security", &AuditEvent::Security)
        .Add("source", &AuditEvent::Source)
        .Add("ip", &AuditEvent::IP)
        .Add("user_agent", &AuditEvent::UserAgent)
        .Add("params", &AuditEvent::Params)
        .Add("changes", &AuditEvent::Changes);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<AuditSettings>& Codec<AuditSettings>() {
  static const RowCodec<AuditSettings> codec = [] {
    RowCodec<AuditSettings> c;
    // id is an ordinary entry here, as in the other settings records, so Values returns five
    // values and an INSERT made from Columns() needs five placeholders.
    c.Add("id", &AuditSettings::ID)
        .Add("retention_days", &AuditSettings::RetentionDays)
        .Add("retention_max_gb", &AuditSettings::RetentionMaxGB)
        .Add("last_cleanup_at", &AuditSettings::LastCleanupAt)
        .Add("last_cleanup_removed", &AuditSettings::LastCleanupRemoved);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<Webhook>& Codec<Webhook>() {
  static const RowCodec<Webhook> codec = [] {
    RowCodec<Webhook> c;
    // secret is at position 5 and is part of SelectList, so a Webhook scanned with the full list
    // carries it. events and content_types are each one column holding one value.
    c.Add("id", &Webhook::ID)
        .Add("name", &Webhook::Name)
        .Add("url", &Webhook::URL)
        .Add("events", &Webhook::Events)
        .Add("content_types", &Webhook::ContentTypes)
        .Add("secret", &Webhook::Secret)
        .Add("enabled", &Webhook::Enabled)
        .Add("disabled_reason", &Webhook::DisabledReason)
        .Add("consecutive_failures", &Webhook::ConsecutiveFailures)
        .Add("last_status", &Webhook::LastStatus)
        .Add("last_delivery_at", &Webhook::LastDeliveryAt)
        .Add("created_by", &Webhook::CreatedBy)
        .Add("created_at", &Webhook::CreatedAt)
        .Add("updated_at", &Webhook::UpdatedAt);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<WebhookDelivery>& Codec<WebhookDelivery>() {
  static const RowCodec<WebhookDelivery> codec = [] {
    RowCodec<WebhookDelivery> c;
    // event_id comes before event, yet Value(row, "event") returns the fourth entry, since names
    // are compared whole and "event_id" is not a match.
    c.Add("id", &WebhookDelivery::ID)
        .Add("webhook_id", &WebhookDelivery::WebhookID)
        .Add("event_id", &WebhookDelivery::EventID)
        .Add("event", &WebhookDelivery::Event)
        .Add("payload", &WebhookDelivery::Payload)
        .Add("attempts", &WebhookDelivery::Attempts)
        .Add("status", &WebhookDelivery::Status)
        .Add("next_attempt_at", &WebhookDelivery::NextAttemptAt)
        .Add("last_error", &WebhookDelivery::LastError)
        .Add("response_status", &WebhookDelivery::ResponseStatus)
        .Add("created_at", &WebhookDelivery::CreatedAt)
        .Add("delivered_at", &WebhookDelivery::DeliveredAt);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<SchemaVersion>& Codec<SchemaVersion>() {
  static const RowCodec<SchemaVersion> codec = [] {
    RowCodec<SchemaVersion> c;
    // version is at position 1, after the row's id, so reading values[0] as the version would
    // return the id.
    c.Add("id", &SchemaVersion::ID)
        .Add("version", &SchemaVersion::Version)
        .Add("compatible_from", &SchemaVersion::CompatibleFrom)
        .Add("written_by", &SchemaVersion::WrittenBy)
        .Add("written_at", &SchemaVersion::WrittenAt);
    return c;
  }();
  return codec;
}

template <>
const RowCodec<MigrationMarker>& Codec<MigrationMarker>() {
  static const RowCodec<MigrationMarker> codec = [] {
    RowCodec<MigrationMarker> c;
    // The marker has no id: name is values[0] and applied_at is values[1].
    c.Add("name", &MigrationMarker::Name).Add("applied_at", &MigrationMarker::AppliedAt);
    return c;
  }();
  return codec;
}

}  // namespace kestrune::infrastructure::persistence::models
