#include "internal/domain/webhook/webhook.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "platform/text/text.h"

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

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The parts of an address ValidateURL looks at, split the way the URL
// parsers of the standard web stacks do it (scheme lower-cased, the host with
// its port, whether user information is present).
struct ParsedURL {
  std::string scheme;
  std::string host;
  bool hasUser = false;
};

enum class Mode { Host, Zone, Other };

// Whether a host byte must have been percent-encoded.
bool MustEscapeInHost(unsigned char c) {
  if (IsAlnum(c)) return false;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    default:
      return true;
  }
}

// Percent-decoding with the validity rules of each part; nothing on a
// malformed escape or a byte a host may not hold.
std::optional<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      if (!IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      if (mode == Mode::Host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out += static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
      i += 2;
      continue;
    }
    if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && MustEscapeInHost(c)) return std::nullopt;
    out += static_cast<char>(c);
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  constexpr std::string_view allowed = "-._:~!$&'()*+,;=%@";
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return IsAlnum(c) || allowed.find(c) != std::string_view::npos; });
}

std::optional<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!ValidOptionalPort(host.substr(close + 1))) return std::nullopt;
    auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = Unescape(host.substr(0, zone), Mode::Host);
      auto b = Unescape(host.substr(zone, close - zone), Mode::Zone);
      auto c = Unescape(host.substr(close), Mode::Host);
      if (!a || !b || !c) return std::nullopt;
      return *a + *b + *c;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return Unescape(host, Mode::Host);
}

std::optional<ParsedURL> ParseURL(std::string_view raw) {
  if (std::any_of(raw.begin(), raw.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return std::nullopt;
  std::string_view rest = raw;
  std::string_view fragment;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (!Unescape(fragment, Mode::Other)) return std::nullopt;

  ParsedURL u;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = platform::text::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) return u;  // an opaque address: no host
    auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) return std::nullopt;
  }
  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    auto slash = authority.find('/');
    std::string_view path = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view hostPart = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo) || !Unescape(userinfo, Mode::Other)) return std::nullopt;
      u.hasUser = true;
      hostPart = authority.substr(at + 1);
    }
    auto host = ParseHost(hostPart);
    if (!host) return std::nullopt;
    u.host = std::move(*host);
    rest = path;
  }
  if (!Unescape(rest, Mode::Other)) return std::nullopt;
  return u;
}

// The host without its port and brackets.
std::string Hostname(std::string_view host) {
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// Parses a literal IPv4 or IPv6 address (an IPv6 zone is accepted and
// ignored); an IPv4-mapped IPv6 address gives its IPv4 form.
struct Address {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};
};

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
    static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped.begin(), kMapped.end(), a.bytes.begin())) {
      a.v4 = true;
      std::copy(a.bytes.begin() + 12, a.bytes.end(), a.bytes.begin());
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
  std::array<unsigned char, 26> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    throw errors::New("webhook secret: the random source failed");
  }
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

void ValidateURL(std::string_view url, bool allowPrivate) {
  if (url.size() > kMaxURLBytes) throw ErrInvalidWebhookURL;
  auto u = ParseURL(url);
  if (!u || u->host.empty() || u->hasUser || (u->scheme != "http" && u->scheme != "https")) {
    throw ErrInvalidWebhookURL;
  }
  if (!allowPrivate && IsPrivateHost(Hostname(u->host))) throw ErrPrivateWebhookURL;
}

bool IsBlockedAddress(std::string_view ip) {
  auto a = ParseAddress(ip);
  if (!a) return false;
  const auto& b = a->bytes;
  if (a->v4) {
    return b[0] == 127                                            // loopback
           || b[0] == 10                                          // private
           || (b[0] == 172 && (b[1] & 0xf0) == 16)                // private
           || (b[0] == 192 && b[1] == 168)                        // private
           || (b[0] == 169 && b[1] == 254)                        // link-local unicast
           || (b[0] & 0xf0) == 224                                // multicast
           || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0)  // unspecified
           || (b[0] == 100 && (b[1] & 0xc0) == 64);               // shared address space
  }
  bool unspecified = std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
  bool loopback = std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; }) && b[15] == 1;
  return unspecified || loopback                     //
         || (b[0] & 0xfe) == 0xfc                    // unique local (private)
         || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)  // link-local unicast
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
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &length) == nullptr) {
    throw errors::New("webhook signature: HMAC-SHA256 failed");
  }
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out = "sha256=";
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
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
