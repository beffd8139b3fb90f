#pragma once
// The row records: one per table, one field per column in column order.
// Columns that accept NULL have optional fields, except the few whose fields
// always hold a value (the automatic created/updated times, and the columns
// noted below), which read NULL as their zero value. Row records never leave
// the persistence layer: the mappers convert them to domain records.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/sql/value.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::infrastructure::persistence::models {

using Time = platform::timeutil::Time;
using Bytes = platform::sql::Bytes;

struct Article {
  uint32_t ID = 0;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;
  std::string Title;  // nullable column, always written
  std::string Body;   // nullable column, always written
  bool IsOnline = false;
  uint32_t SiteID = 0;  // nullable column, always written
  uint32_t CreatedBy = 0;
  std::string Slug;
  std::string Excerpt;
  std::string SEOTitle;
  std::string SEODescription;
  std::optional<uint32_t> CoverImageID;
  std::string CoverImageAlt;
  std::string SocialTitle;
  std::string SocialDescription;
  std::optional<uint32_t> SocialImageID;
  std::string CanonicalURL;
  bool Noindex = false;
  std::string SEODismissed;  // nullable column, always written; JSON list
  std::string Lang;
  uint32_t StoryID = 0;
  uint32_t ContentRevision = 1;
  uint32_t EditRevision = 1;
  std::optional<uint32_t> SourceArticleID;
  uint32_t SourceRevision = 0;
  uint32_t RetiredID = 0;
  std::string SEOStatus;
  int64_t SEOSuggestions = 0;
  uint32_t SEOVersion = 0;
  std::optional<Time> SchedulePublishAt;
  uint32_t ScheduleBy = 0;
  std::optional<Time> ScheduleAt;
  std::optional<Time> ScheduleRanAt;
  std::string ScheduleFailureReason;
  std::optional<Time> ScheduleFailedAt;
  std::optional<Time> PublishedAt;
  uint32_t ScheduleAPIKeyID = 0;
};

struct Story {
  uint32_t ID = 0;
  Time CreatedAt;
};

struct ArticleAuthor {
  uint32_t ID = 0;
  uint32_t ArticleID = 0;
  uint32_t AuthorID = 0;
  int64_t Position = 0;
};

struct Site {
  uint32_t ID = 0;
  std::string Name;
  std::string SiteKey;
  std::string BaseURL;
  std::optional<uint32_t> DefaultSocialImageID;
  std::string DefaultRobots;
  std::optional<std::string> Locale;
  bool IsDefault = false;
  std::string SiteName;
  std::string TitleTemplate;  // nullable column, always written
  std::string DefaultDescription;
  std::optional<std::string> PublicURLPattern;
  std::string TimeZone = "UTC";
  Time CreatedAt;
  Time UpdatedAt;
};

struct SiteLanguage {
  uint32_t SiteID = 0;
  std::string Lang;
  bool IsDefault = false;
  bool Enabled = true;
  bool Confirmed = false;
  std::optional<std::string> SocialLocale;
  Time CreatedAt;
  Time UpdatedAt;
};

struct Author {
  uint32_t ID = 0;
  std::string Name;
  std::string Slug;
  std::string Bio;
  std::optional<uint32_t> AvatarID;
  std::optional<std::string> Website;
  std::string SocialLinks;  // JSON list
  std::optional<uint32_t> UserID;
  Time CreatedAt;
  Time UpdatedAt;
};

struct ContentType {
  uint32_t ID = 0;
  std::string Key;  // column type_key
  std::string Name;
  std::optional<std::string> Icon;
  std::string Fields;  // JSON list
  bool Single = false;
  Time CreatedAt;
  Time UpdatedAt;
};

struct Entry {
  uint32_t ID = 0;
  uint32_t ContentTypeID = 0;
  std::string Data;  // JSON object
  uint32_t CreatedBy = 0;
  uint32_t UpdatedBy = 0;
  Time CreatedAt;
  Time UpdatedAt;
};

struct HistoryVersion {
  uint64_t ID = 0;
  std::string SubjectKind;
  uint32_t SubjectID = 0;
  uint32_t Number = 0;
  std::string SubjectTypeKey;
  std::string Action;
  std::string ActorType;
  std::optional<uint32_t> ActorID;
  std::string ActorName;
  Time CreatedAt;
  std::string Data;  // JSON object
  int64_t SizeBytes = 0;
  uint32_t RestoredFrom = 0;
};

struct HistorySettings {
  uint32_t ID = 0;
  bool Enabled = false;
  int64_t RetentionDays = 0;
  int64_t MaxMB = 0;
  std::string ExcludedTypes;  // JSON list
};

struct Image {
  uint32_t ID = 0;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;
  // Nullable columns, always written.
  std::string Path;
  std::string Filename;
  int64_t Size = 0;
  std::string ContentType;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string SHA256;
  uint32_t UploadedByID = 0;
};

struct ImageVariant {
  std::string Name;
  std::optional<int64_t> Width;
  std::optional<int64_t> Height;
  std::string Fit;
  std::string Format;
  std::optional<int64_t> Quality;
  bool GenerateOnUpload = false;
  bool Enabled = false;
  Time CreatedAt;
  Time UpdatedAt;
};

struct ImageVariantFile {
  uint32_t ID = 0;
  std::string VariantName;
  std::string SourceName;
  std::string CachedName;
  std::string ContentType;
  int64_t Size = 0;
  std::string Fingerprint;
  Time CreatedAt;
  std::optional<Time> LastRequestedAt;
};

struct ImageVariantRejectionDay {
  uint32_t ID = 0;
  std::string Day;
  int64_t Count = 0;
};

struct PurgeSettings {
  uint32_t ID = 0;
  bool AutoPurgeEnabled = false;
  int64_t AutoPurgeIntervalDays = 0;
  std::optional<Time> LastPurgeAt;
  int64_t LastPurgeMerged = 0;
  int64_t LastPurgeArticlesUpdated = 0;
  std::optional<Time> EnabledAt;
};

struct User {
  uint32_t ID = 0;
  std::string Username;
  std::string Password;
  std::optional<std::string> PasswordResetCode;
  std::string Email;
  std::string DisplayName;
  bool IsVerified = false;
  std::optional<uint32_t> RoleID;
  std::optional<uint32_t> RoleAssignedByID;
  std::optional<std::string> VerificationCode;
  Time VerificationExpiration;   // nullable column, always written
  Time PasswordResetExpiration;  // nullable column, always written
  std::optional<std::string> PendingEmail;
  std::optional<std::string> EmailChangeCode;
  Time EmailChangeExpiration;  // nullable column, always written
  uint32_t TokenVersion = 0;
  Time CreatedAt;
  Time UpdatedAt;
};

struct Role {
  uint32_t ID = 0;
  std::string Name;
  std::string Description;
  bool BuiltIn = false;
  bool Locked = false;
  uint32_t Version = 1;
  std::optional<Time> UpdatedAt;  // written by the role store, never automatically
  std::optional<uint32_t> UpdatedBy;
};

struct RolePermission {
  uint32_t ID = 0;
  uint32_t RoleID = 0;
  std::string PermissionKey;
  std::string Scope;
};

struct Invite {
  uint32_t ID = 0;
  std::string Email;
  std::string HashedCode;
  Time ExpiresAt;  // nullable column, always written
  uint32_t InvitedBy = 0;
  std::optional<uint32_t> RoleID;
  std::optional<Time> AcceptedAt;
  Time CreatedAt;
  std::optional<std::string> CodeDigest;
};

struct APIKey {
  uint32_t ID = 0;
  uint32_t UserID = 0;
  std::string Name;
  std::string Prefix;
  std::string HashedKey;
  std::optional<Time> ExpiresAt;
  std::optional<Time> RevokedAt;
  std::optional<Time> LastUsedAt;
  Time CreatedAt;
};

struct Passkey {
  uint32_t ID = 0;
  uint32_t UserID = 0;
  std::string Name;
  Bytes CredentialID;
  std::string CredentialHash;
  Bytes PublicKey;
  uint32_t SignCount = 0;
  uint8_t Flags = 0;
  std::optional<Time> LastUsedAt;
  Time CreatedAt;
};

struct PasskeyChallenge {
  std::string ID;
  std::string Purpose;
  uint32_t UserID = 0;
  Bytes Session;
  Time ExpiresAt;
};

struct RevokedSession {
  std::string ID;
  Time ExpiresAt;
};

struct AuditEvent {
  uint64_t ID = 0;
  Time CreatedAt;
  std::string Action;
  std::string Category;
  std::string ActorType;
  std::optional<uint32_t> ActorID;
  std::string ActorName;
  std::string TargetType;
  std::string TargetID;
  std::string TargetName;
  std::string Outcome;
  std::optional<std::string> FailureReason;
  bool Security = false;
  std::string Source;
  std::optional<std::string> IP;
  std::optional<std::string> UserAgent;
  std::string Params;   // JSON object
  std::string Changes;  // JSON list
};

struct AuditSettings {
  uint32_t ID = 0;
  int64_t RetentionDays = 0;
  int64_t RetentionMaxGB = 0;
  std::optional<Time> LastCleanupAt;
  int64_t LastCleanupRemoved = 0;
};

struct Webhook {
  uint32_t ID = 0;
  std::string Name;
  std::string URL;
  std::string Events;        // JSON list
  std::string ContentTypes;  // JSON list
  std::string Secret;
  bool Enabled = false;
  std::string DisabledReason;
  int64_t ConsecutiveFailures = 0;
  std::string LastStatus;
  std::optional<Time> LastDeliveryAt;
  uint32_t CreatedBy = 0;
  Time CreatedAt;
  Time UpdatedAt;
};

struct WebhookDelivery {
  std::string ID;
  uint32_t WebhookID = 0;
  std::string EventID;
  std::string Event;
  std::string Payload;
  int64_t Attempts = 0;
  std::string Status;
  Time NextAttemptAt;
  std::string LastError;
  int64_t ResponseStatus = 0;
  Time CreatedAt;
  std::optional<Time> DeliveredAt;
};

struct SchemaVersion {
  uint8_t ID = 0;
  uint32_t Version = 0;
  uint32_t CompatibleFrom = 0;
  std::string WrittenBy;
  Time WrittenAt;
};

struct MigrationMarker {
  std::string Name;
  Time AppliedAt;
};

}  // namespace kestrune::infrastructure::persistence::models
