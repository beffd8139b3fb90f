#pragma once
// Webhooks: the subscription, the queued delivery with its retry schedule,
// the payload sent to subscribers, the activity actions that raise webhook
// events, the address checks that keep deliveries away from private networks,
// and the request signature and headers. Time is always passed in.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/audit/audit.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace kestrune::domain::webhook {

namespace errors = platform::errors;
namespace json = platform::json;
namespace timeutil = platform::timeutil;
namespace context = platform::context;

// The 11 webhook events, in order.
const std::vector<std::string>& KnownEvents();
// Activity action to webhook event ("article.edit" -> "article.updated").
const std::map<std::string, std::string, std::less<>>& EventByAction();

// The event of a ping sent by hand.
inline constexpr std::string_view PingEvent = "ping";

inline constexpr std::string_view DisabledManual = "manual";
inline constexpr std::string_view DisabledFailures = "failures";
inline constexpr std::string_view LastStatusSucceeded = "succeeded";
inline constexpr std::string_view LastStatusFailed = "failed";

inline constexpr std::string_view DeliveryPending = "pending";
inline constexpr std::string_view DeliverySucceeded = "succeeded";
inline constexpr std::string_view DeliveryFailed = "failed";

// Every signing secret starts with this marker, followed by 26 characters of
// the base32 alphabet.
inline constexpr std::string_view SecretPrefix = "kwsec_";
// 26 random characters of the standard base32 alphabet (A-Z, 2-7) from the
// cryptographic random source.
std::string NewSecret();

// A subscription.
struct Webhook {
  uint32_t ID = 0;
  // 1 to 100 characters after trimming.
  std::string Name;
  std::string URL;
  // At least one, no repeats.
  std::vector<std::string> Events;
  // Content type keys to receive; empty means all.
  std::vector<std::string> ContentTypes;
  std::string Secret;
  bool Enabled = false;
  // "manual", "failures", or empty when enabled.
  std::string DisabledReason;
  // Finally failed deliveries in a row.
  int ConsecutiveFailures = 0;
  // "succeeded" or "failed" after the last finished delivery, empty before.
  std::string LastStatus;
  std::optional<timeutil::Time> LastDeliveryAt;
  uint32_t CreatedBy = 0;
  timeutil::Time CreatedAt;
  timeutil::Time UpdatedAt;

  // Throws ErrInvalidWebhook.
  void Validate() const;
  bool Receives(std::string_view event, std::string_view contentTypeKey) const;
  // The marker prefix, "…" and the last 4 characters of the secret.
  std::string SecretHint() const;
  // Enabling clears the reason and the failure count; disabling is "manual".
  void SetEnabled(bool enabled);
  void RecordSuccess(timeutil::Time now);
  // Returns whether the webhook is now switched off (5 failures in a row).
  bool RecordFailure(timeutil::Time now);
};

// One queued sending of one payload to one webhook.
struct Delivery {
  // A random version 4 UUID.
  std::string ID;
  uint32_t WebhookID = 0;
  // The payload id, shared by all deliveries of one activity event.
  std::string EventID;
  std::string Event;
  // The JSON body, fixed when queued.
  std::string Payload;
  int Attempts = 0;
  std::string Status;
  timeutil::Time NextAttemptAt;
  // At most 255 characters.
  std::string LastError;
  // HTTP status of the last attempt; 0 when none.
  int ResponseStatus = 0;
  timeutil::Time CreatedAt;
  std::optional<timeutil::Time> DeliveredAt;

  void Succeed(timeutil::Time now, int httpStatus);
  // Returns whether the delivery has finally failed (after its 6th attempt);
  // otherwise the next attempt is scheduled by the retry delays.
  bool Fail(timeutil::Time now, int httpStatus, std::string_view message);
  // Back to pending with no attempts, due now.
  void Retry(timeutil::Time now);
};

// A new pending delivery, due at the queueing time.
Delivery NewDelivery(std::string id, uint32_t webhookID, std::string eventID, std::string event, std::string payload,
                     timeutil::Time now);

// The waits after the 1st to 5th failed attempt.
const std::vector<timeutil::Duration>& RetryDelays();
inline constexpr int MaxAttempts = 6;

// One pass of the sender.
struct RunResult {
  int Succeeded = 0;
  int Failed = 0;
  void Count(bool ok);
  int Total() const { return Succeeded + Failed; }
};

struct DeliveryPage {
  std::vector<Delivery> Items;
  int64_t Total = 0;
};

// What a payload is about.
struct Object {
  // "article", "entry", "content_type", or "webhook" for a ping.
  std::string Type;
  uint32_t ID = 0;
  // Left out when empty.
  std::string ContentType;
  std::string Lang;

  void WriteJSON(json::Writer& w) const;
  friend bool operator==(const Object&, const Object&) = default;
};

// The JSON body sent to subscribers.
struct Payload {
  int Version = 1;
  // A random version 4 UUID per activity event.
  std::string ID;
  std::string Event;
  // Whole seconds, UTC.
  timeutil::Time OccurredAt;
  webhook::Object Object;

  void WriteJSON(json::Writer& w) const;
};

// A payload of version 1 whose time is cut to whole seconds.
Payload NewPayload(std::string id, std::string event, timeutil::Time occurredAt, webhook::Object object);

// What the sender sends and gets back.
struct Request {
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::string Body;
};

struct Response {
  int Status = 0;
};

// Throws ErrInvalidWebhookURL or, unless private networks are allowed,
// ErrPrivateWebhookURL. Host names are not resolved here.
void ValidateURL(std::string_view url, bool allowPrivate);
// Loopback, private, link-local, site-local, multicast, unspecified, shared
// (CGN), "this network", protocol-assignment, benchmarking, documentation,
// discard-only and reserved addresses, and local-use NAT64. An IPv6 address
// that embeds an IPv4 one (mapped, translated ::ffff:0:0:0/96,
// IPv4-compatible, NAT64 64:ff9b::/96, 6to4, Teredo 2001::/32 by its
// client address) is judged by the IPv4 address. An invalid address is not
// blocked.
bool IsBlockedAddress(std::string_view ip);

// The payload object of an activity event; throws errNotContentObject.
webhook::Object ObjectOf(const audit::Event& event);

// "sha256=" and the hex HMAC-SHA256, keyed with the secret, of
// "<unix seconds>.<body>".
std::string Sign(std::string_view secret, int64_t unixSeconds, std::string_view body);
// The request headers of one attempt.
std::map<std::string, std::string> Headers(std::string_view secret, timeutil::Time now, const Delivery& delivery);

extern const errors::Error ErrInvalidWebhookURL;
extern const errors::Error ErrPrivateWebhookURL;
extern const errors::Error ErrBlockedAddress;
extern const errors::Error ErrWebhookNotFound;
extern const errors::Error ErrDeliveryNotFound;
extern const errors::Error ErrInvalidWebhook;
extern const errors::Error ErrWebhookLimitReached;
// Thrown by ObjectOf for events that are not about articles, entries or
// content types.
extern const errors::Error errNotContentObject;

// Sends one delivery attempt (implemented by the activity subsystem): one
// POST, no redirects, at most 64 KiB of the answer read. ErrBlockedAddress
// for a refused connection, ErrInvalidWebhookURL for a request that cannot be
// built; other transport errors without the URL.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual Response Send(const context::Context& ctx, const Request& request) = 0;
};

// The webhook store (implemented by the data-access layer).
class Repository {
 public:
  virtual ~Repository() = default;
  virtual int64_t Count(const context::Context& ctx) = 0;
  virtual Webhook Create(const context::Context& ctx, const Webhook& webhook) = 0;
  // ErrWebhookNotFound.
  virtual void Delete(const context::Context& ctx, uint32_t id) = 0;
  // ErrWebhookNotFound.
  virtual Webhook Get(const context::Context& ctx, uint32_t id) = 0;
  // Newest id first.
  virtual std::vector<Webhook> List(const context::Context& ctx) = 0;
  // Ascending id.
  virtual std::vector<Webhook> ListEnabled(const context::Context& ctx) = 0;
  // Failures, last status and time, and for a webhook now disabled its
  // enabled flag and reason.
  virtual void SaveDeliveryState(const context::Context& ctx, const Webhook& webhook) = 0;
  virtual Webhook Update(const context::Context& ctx, const Webhook& webhook) = 0;
};

class DeliveryRepository {
 public:
  virtual ~DeliveryRepository() = default;
  virtual void Create(const context::Context& ctx, const Delivery& delivery) = 0;
  // Removes deliveries no longer pending that were created before the time.
  virtual int64_t DeleteFinishedBefore(const context::Context& ctx, timeutil::Time before) = 0;
  virtual void DeleteForWebhook(const context::Context& ctx, uint32_t webhookID) = 0;
  // Pending deliveries of enabled webhooks due at or before now, earliest
  // next attempt first, then oldest; at most limit.
  virtual std::vector<Delivery> Due(const context::Context& ctx, timeutil::Time now, int limit) = 0;
  // ErrDeliveryNotFound.
  virtual Delivery Get(const context::Context& ctx, uint32_t webhookID, std::string_view deliveryID) = 0;
  // Newest first.
  virtual DeliveryPage List(const context::Context& ctx, uint32_t webhookID, int page, int size) = 0;
  virtual void Save(const context::Context& ctx, const Delivery& delivery) = 0;
};

}  // namespace kestrune::domain::webhook
