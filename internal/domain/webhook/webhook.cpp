#include "internal/domain/webhook/webhook.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <optional>
#include <set>

#include "platform/crypto/crypto.h"
#include "platform/random/random.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace kestrune::domain::webhook {

const errors::Error ErrInvalidWebhookURL = errors::New("invalid webhook url");
const errors::Error ErrPrivateWebhookURL = errors::New("the webhook url points to a private network");
const errors::Error ErrBlockedAddress = errors::New("blocked address");
const errors::Error ErrWebhookNotFound = errors::New("webhook not found");
const errors::Error ErrDeliveryNotFound = errors::New("delivery not found");
const errors::Error ErrInvalidWebhook = errors::New("invalid webhook");
const errors::Error ErrWebhookLimitReached = errors::New("the webhook limit is reached");
const errors::Error errNotContentObject = errors::New("the event target is not a content object");

namespace {

constexpr size_t kMaxURLBytes = 2048;
constexpr size_t kMaxNameRunes = 100;
constexpr size_t kMaxErrorRunes = 255;
constexpr size_t kHintRunes = 4;
constexpr int kFailuresBeforeDisable = 5;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// A literal IPv4 or IPv6 address (an IPv6 zone is accepted and ignored).
// An IPv6 form that carries an IPv4 address the packet ends up at (mapped,
// translated, IPv4-compatible, NAT64 well-known prefix, 6to4, Teredo) gives
// that IPv4 address: the guard must judge where the connection lands, not
// how it is spelled.
struct Address {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};
};

bool hasPrefix(const std::array<uint8_t, 16>& b, std::initializer_list<uint8_t> prefix) {
  return std::equal(prefix.begin(), prefix.end(), b.begin());
}

Address embeddedV4(const std::array<uint8_t, 16>& b, size_t at) {
  Address a;
  a.v4 = true;
  std::copy(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at) + 4,
            a.bytes.begin());
  return a;
}

std::optional<Address> ParseAddress(std::string_view text) {
  std::string s(text);
  Address a;
  if (s.find(':') != std::string::npos) {
    if (auto zone = s.find('%'); zone != std::string::npos) {
      if (zone + 1 == s.size()) return std::nullopt;
      s.resize(zone);
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
    std::copy(v6.s6_addr, v6.s6_addr + 16, a.bytes.begin());
    const auto& b = a.bytes;
    // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (IPv4-compatible; :: and ::1
    // land in 0.0.0.0/8, which is blocked as they are).
    if (hasPrefix(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}) ||
        hasPrefix(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) {
      return embeddedV4(b, 12);
    }
    // ::ffff:0:a.b.c.d, IPv4-translated (a stateless translator hands it on
    // to the IPv4 address).
    if (hasPrefix(b, {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0})) return embeddedV4(b, 12);
    // 64:ff9b::/96, the NAT64 well-known prefix.
    if (hasPrefix(b, {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return embeddedV4(b, 12);
    // 2002::/16, 6to4: the IPv4 address follows the prefix.
    if (hasPrefix(b, {0x20, 0x02})) return embeddedV4(b, 2);
    // 2001::/32, Teredo: a relay sends the packet on to the client, whose
    // IPv4 address is the last 32 bits inverted (the server's, in bits 32 to
    // 63, only sets the tunnel up).
    if (hasPrefix(b, {0x20, 0x01, 0, 0})) {
      Address client = embeddedV4(b, 12);
      for (size_t i = 0; i < 4; ++i) client.bytes[i] ^= 0xff;
      return client;
    }
    return a;
  }
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) != 1) return std::nullopt;
  a.v4 = true;
  const auto* p = reinterpret_cast<const uint8_t*>(&v4.s_addr);
  std::copy(p, p + 4, a.bytes.begin());
  return a;
}

bool IsPrivateHost(std::string_view host) {
  std::string lower = platform::text::ToLower(host);
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  return IsBlockedAddress(host);
}

// An unsigned decimal number of at most 32 bits: digits only.
std::optional<uint32_t> ParseUint32(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string TextParam(const json::Object& params, std::string_view key) {
  auto it = params.find(key);
  if (it == params.end() || !it->second.IsString()) return {};
  return it->second.AsString();
}

}  // namespace

const std::vector<std::string>& KnownEvents() {
  static const std::vector<std::string> events = {
      "article.created",      "article.updated",      "article.deleted",      "article.published",
      "article.unpublished",  "entry.created",        "entry.updated",        "entry.deleted",
      "content_type.created", "content_type.updated", "content_type.deleted",
  };
  return events;
}

const std::map<std::string, std::string, std::less<>>& EventByAction() {
  static const std::map<std::string, std::string, std::less<>> byAction = {
      {"article.create", "article.created"},
      {"article.edit", "article.updated"},
      {"article.delete", "article.deleted"},
      {"article.publish", "article.published"},
      {"article.unpublish", "article.unpublished"},
      {"entry.create", "entry.created"},
      {"entry.edit", "entry.updated"},
      {"entry.delete", "entry.deleted"},
      {"content_type.create", "content_type.created"},
      {"content_type.edit", "content_type.updated"},
      {"content_type.delete", "content_type.deleted"},
  };
  return byAction;
}

std::string NewSecret() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string raw = platform::random::Bytes(26);
  std::string out;
  // 256 is a multiple of 32, so taking the low five bits keeps every
  // character equally likely.
  for (unsigned char b : raw) out += kAlphabet[b & 31];
  return out;
}

void Webhook::Validate() const {
  size_t nameRunes = platform::text::RuneCount(platform::text::TrimSpace(Name));
  if (nameRunes < 1 || nameRunes > kMaxNameRunes) throw ErrInvalidWebhook;
  if (Events.empty()) throw ErrInvalidWebhook;
  const auto& known = KnownEvents();
  std::set<std::string_view> seen;
  for (const auto& e : Events) {
    if (std::find(known.begin(), known.end(), e) == known.end()) throw ErrInvalidWebhook;
    if (!seen.insert(e).second) throw ErrInvalidWebhook;
  }
}

bool Webhook::Receives(std::string_view event, std::string_view contentTypeKey) const {
  if (!Enabled) return false;
  if (std::find(Events.begin(), Events.end(), event) == Events.end()) return false;
  if (ContentTypes.empty()) return true;
  return std::find(ContentTypes.begin(), ContentTypes.end(), contentTypeKey) != ContentTypes.end();
}

std::string Webhook::SecretHint() const {
  std::string hint(SecretPrefix);
  hint += kEllipsis;
  size_t runes = platform::text::RuneCount(Secret);
  if (runes <= kHintRunes) return hint;
  // Skip to the start of the last four characters.
  size_t pos = 0;
  for (size_t skip = runes - kHintRunes; skip > 0; --skip) {
    char32_t r;
    pos += platform::text::DecodeRune(Secret, pos, r);
  }
  hint += Secret.substr(pos);
  return hint;
}

void Webhook::SetEnabled(bool enabled) {
  if (enabled == Enabled) return;
  Enabled = enabled;
  if (enabled) {
    DisabledReason.clear();
    // A webhook switched back on starts a fresh run of deliveries; an old
    // count would switch it off again after a single failure.
    ConsecutiveFailures = 0;
  } else {
    DisabledReason = DisabledManual;
  }
}

void Webhook::RecordSuccess(timeutil::Time now) {
  ConsecutiveFailures = 0;
  LastStatus = LastStatusSucceeded;
  LastDeliveryAt = now;
}

bool Webhook::RecordFailure(timeutil::Time now) {
  ++ConsecutiveFailures;
  LastStatus = LastStatusFailed;
  LastDeliveryAt = now;
  if (ConsecutiveFailures < kFailuresBeforeDisable) return false;
  Enabled = false;
  DisabledReason = DisabledFailures;
  return true;
}

const std::vector<timeutil::Duration>& RetryDelays() {
  using namespace std::chrono_literals;
  static const std::vector<timeutil::Duration> delays = {1min, 5min, 30min, 2h, 6h};
  return delays;
}

Delivery NewDelivery(std::string id, uint32_t webhookID, std::string eventID, std::string event, std::string payload,
                     timeutil::Time now) {
  Delivery d;
  d.ID = std::move(id);
  d.WebhookID = webhookID;
  d.EventID = std::move(eventID);
  d.Event = std::move(event);
  d.Payload = std::move(payload);
  d.Status = DeliveryPending;
  d.NextAttemptAt = now;
  d.CreatedAt = now;
  return d;
}

void Delivery::Succeed(timeutil::Time now, int httpStatus) {
  ++Attempts;
  Status = DeliverySucceeded;
  ResponseStatus = httpStatus;
  LastError.clear();
  DeliveredAt = now;
}

bool Delivery::Fail(timeutil::Time now, int httpStatus, std::string_view message) {
  ++Attempts;
  ResponseStatus = httpStatus;
  LastError = platform::text::TruncateRunes(message, kMaxErrorRunes);
  if (Attempts >= MaxAttempts) {
    Status = DeliveryFailed;
    return true;
  }
  NextAttemptAt = now.Add(RetryDelays()[Attempts - 1]);
  return false;
}

void Delivery::Retry(timeutil::Time now) {
  Attempts = 0;
  Status = DeliveryPending;
  NextAttemptAt = now;
  LastError.clear();
  ResponseStatus = 0;
  DeliveredAt.reset();
}

void RunResult::Count(bool ok) {
  if (ok) {
    ++Succeeded;
  } else {
    ++Failed;
  }
}

void Object::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("type", Type);
  w.Field("id", ID);
  if (!ContentType.empty()) w.Field("content_type", ContentType);
  if (!Lang.empty()) w.Field("lang", Lang);
  w.EndObject();
}

void Payload::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("version", Version);
  w.Field("id", ID);
  w.Field("event", Event);
  w.Field("occurred_at", OccurredAt);
  w.Key("object");
  Object.WriteJSON(w);
  w.EndObject();
}

Payload NewPayload(std::string id, std::string event, timeutil::Time occurredAt, webhook::Object object) {
  Payload p;
  p.ID = std::move(id);
  p.Event = std::move(event);
  p.OccurredAt = timeutil::Time::FromUnix(occurredAt.Unix());
  p.Object = std::move(object);
  return p;
}

void ValidateURL(std::string_view raw, bool allowPrivate) {
  if (raw.size() > kMaxURLBytes) throw ErrInvalidWebhookURL;
  platform::url::URL u;
  try {
    u = platform::url::Parse(raw);
  } catch (const errors::Error&) {
    throw ErrInvalidWebhookURL;
  }
  if (u.Host.empty() || u.User || (u.Scheme != "http" && u.Scheme != "https")) throw ErrInvalidWebhookURL;
  if (!allowPrivate && IsPrivateHost(u.Hostname())) throw ErrPrivateWebhookURL;
}

bool IsBlockedAddress(std::string_view ip) {
  auto a = ParseAddress(ip);
  if (!a) return false;
  const auto& b = a->bytes;
  if (a->v4) {
    return b[0] == 0                                   // "this network", 0.0.0.0 included
           || b[0] == 127                              // loopback
           || b[0] == 10                               // private
           || (b[0] == 172 && (b[1] & 0xf0) == 16)     // private
           || (b[0] == 192 && b[1] == 168)             // private
           || (b[0] == 169 && b[1] == 254)             // link-local unicast
           || (b[0] == 100 && (b[1] & 0xc0) == 64)     // shared address space
           || (b[0] == 192 && b[1] == 0 && b[2] == 0)  // protocol assignments (NAT64 and DS-Lite hosts among them)
           || (b[0] == 198 && (b[1] & 0xfe) == 18)     // benchmarking networks
           || (b[0] & 0xf0) == 224                     // multicast
           || (b[0] & 0xf0) == 240;                    // reserved, broadcast included
  }
  // :: and ::1 were judged as IPv4-compatible forms above.
  return hasPrefix(b, {0, 0x64, 0xff, 0x9b, 0, 1})  // local-use NAT64: where the IPv4 address sits is the site's choice
         || hasPrefix(b, {1, 0, 0, 0, 0, 0, 0, 0})  // discard-only (100::/64)
         || hasPrefix(b, {0x20, 0x01, 0x0d, 0xb8})  // documentation, which some sites number their own hosts from
         || (b[0] & 0xfe) == 0xfc                   // unique local (private)
         || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)  // link-local unicast
         || (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0)  // site-local: deprecated, still routed inside sites that use it
         || b[0] == 0xff;                            // multicast, interface- and link-local included
}

webhook::Object ObjectOf(const audit::Event& event) {
  auto id = ParseUint32(event.Target.ID);
  if (!id) throw errNotContentObject;
  webhook::Object o;
  o.ID = *id;
  if (event.Target.Type == "article") {
    o.Type = "article";
    o.ContentType = "article";
    o.Lang = TextParam(event.Params, "lang");
    return o;
  }
  if (event.Target.Type == "entry" || event.Target.Type == "content_type") {
    o.Type = event.Target.Type;
    o.ContentType = TextParam(event.Params, "content_type");
    return o;
  }
  throw errNotContentObject;
}

std::string Sign(std::string_view secret, int64_t unixSeconds, std::string_view body) {
  std::string message = std::to_string(unixSeconds);
  message += '.';
  message.append(body);
  return "sha256=" + platform::crypto::HmacSha256Hex(secret, message);
}

std::map<std::string, std::string> Headers(std::string_view secret, timeutil::Time now, const Delivery& delivery) {
  int64_t ts = now.Unix();
  return {
      {"Content-Type", "application/json"},         {"User-Agent", "Kestrune-Webhooks/1"},
      {"X-Kestrune-Event", delivery.Event},         {"X-Kestrune-Delivery", delivery.ID},
      {"X-Kestrune-Timestamp", std::to_string(ts)}, {"X-Kestrune-Signature", Sign(secret, ts, delivery.Payload)},
  };
}

}  // namespace kestrune::domain::webhook
