// JSON forms of the update records. Reading follows the decoding rules of the
// state files' writers: keys match without regard to case, a missing key or a
// null keeps the zero value, a value of the wrong type is an error.
#include <cmath>
#include <limits>

#include "internal/domain/update/update.h"
#include "platform/text/text.h"

namespace kestrune::domain::update {

namespace {

// Supplies the JSON side of the type errors below; null falls to the default branch.
std::string kindName(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Bool:
      return "bool";
    case json::Value::Kind::Number:
      return "number";
    case json::Value::Kind::String:
      return "string";
    case json::Value::Kind::Array:
      return "array";
    case json::Value::Kind::Object:
      return "object";
    default:
      return "null";
  }
}

// Decodes the members of one JSON object into a record named type.
class decoder {
 public:
  // Null passes here just as an object does: member() then finds nothing, so a null record decodes
  // to its zero value. An array such as [1,2] throws before a field is read.
  decoder(const json::Value& v, std::string type) : v_(v), type_(std::move(type)) {
    if (!v.IsNull() && !v.IsObject()) {
      throw errors::New("json: cannot unmarshal " + kindName(v) + " into Go value of type update." + type_);
    }
  }

  // Folds a missing key and an explicit null into nullptr. The readers below rely on this to leave
  // their output untouched in both cases.
  const json::Value* member(std::string_view key) const {
    if (!v_.IsObject()) return nullptr;
    const json::Value* m = v_.FindFold(key);
    return m && !m->IsNull() ? m : nullptr;
  }

  void str(std::string_view key, std::string& out) const {
    if (const auto* m = member(key)) {
      if (!m->IsString()) throw mismatch(*m, key, "string");
      out = m->AsString();
    }
  }

  // Int is deduced from the field, so the field's own type sets the range; typeName only goes into
  // the error text and must be kept in step by hand.
  template <typename Int>
  void integer(std::string_view key, Int& out, std::string_view typeName) const {
    const auto* m = member(key);
    if (!m) return;
    if (!m->IsNumber()) throw mismatch(*m, key, typeName);
    double d = m->AsNumber();
    // The bounds are exact doubles (powers of two), so the range test is too.
    const double lo = static_cast<double>(std::numeric_limits<Int>::min());
    // The upper bound is exclusive. For a 64-bit signed field the maximum, 2^63 - 1, is not a
    // double, so the test uses 2^63 itself. For a 32-bit unsigned field the bound is 4294967296,
    // which makes 4294967295 the largest accepted value.
    const double hi = std::ldexp(1.0, std::numeric_limits<Int>::digits);
    // Must run before the cast below, because converting an out-of-range double to an integer is
    // undefined behaviour. 1.5 fails the trunc comparison, as does NaN, which is unequal to
    // itself; infinity fails the bound.
    if (std::trunc(d) != d || d < lo || d >= hi) {
      throw errors::New("json: cannot unmarshal number " + json::FormatFloat(d) + " into Go struct field " + type_ +
                        "." + std::string(key) + " of type " + std::string(typeName));
    }
    out = static_cast<Int>(d);
  }

  void time(std::string_view key, timeutil::Time& out) const {
    if (const auto* m = member(key)) out = parseTime(*m, key);
  }

  // Leaves the optional empty for null or a missing key, which keeps "not finished yet" distinct
  // from a zero time.
  void optionalTime(std::string_view key, std::optional<timeutil::Time>& out) const {
    if (const auto* m = member(key)) out = parseTime(*m, key);
  }

  // An absent list stays nullopt while [] becomes a present, empty one. Items are collected in a
  // local vector, so a bad element throws without changing out.
  void strings(std::string_view key, std::optional<std::vector<std::string>>& out) const {
    const auto* m = member(key);
    if (!m) return;
    if (!m->IsArray()) throw mismatch(*m, key, "[]string");
    std::vector<std::string> items;
    for (const auto& item : m->AsArray()) {
      // A null element keeps its place as an empty string, so ["a",null] yields two items.
      if (item.IsNull()) {
        items.emplace_back();
        continue;
      }
      if (!item.IsString()) throw mismatch(item, key, "string");
      items.push_back(item.AsString());
    }
    out = std::move(items);
  }

  // A missing or null member keeps the default record; otherwise the nested FromJSON applies its
  // own checks and its errors pass through.
  template <typename T>
  void record(std::string_view key, T& out) const {
    if (const auto* m = member(key)) out = T::FromJSON(*m);
  }

  // Elements are decoded straight into out, so an exception midway leaves it partly filled; the
  // caller's record is then abandoned with the exception. A null element yields a zero record. The
  // error text names Asset, the element type this is used with.
  template <typename T>
  void records(std::string_view key, std::vector<T>& out) const {
    const auto* m = member(key);
    if (!m) return;
    if (!m->IsArray()) throw mismatch(*m, key, "[]update.Asset");
    out.clear();
    for (const auto& item : m->AsArray()) out.push_back(T::FromJSON(item));
  }

 private:
  // Returns the error instead of throwing it, so each call site shows its own throw.
  errors::Error mismatch(const json::Value& v, std::string_view key, std::string_view typeName) const {
    return errors::New("json: cannot unmarshal " + kindName(v) + " into Go struct field " + type_ + "." +
                       std::string(key) + " of type " + std::string(typeName));
  }

  // Shared by time and optionalTime. A number is reported as a type mismatch, while a string that
  // is not RFC 3339, such as "yesterday", is reported as a parse failure quoting the text.
  timeutil::Time parseTime(const json::Value& v, std::string_view key) const {
    if (!v.IsString()) throw mismatch(v, key, "time.Time");
    auto t = timeutil::ParseRFC3339(v.AsString());
    if (!t) {
      throw errors::New("parsing time " + platform::text::Quote(v.AsString()) +
                        " as \"2006-01-02T15:04:05Z07:00\": cannot parse");
    }
    return *t;
  }

  // Held by reference, so the parsed value must outlive the decoder. The FromJSON functions keep
  // to this by using the decoder as a local.
  const json::Value& v_;
  std::string type_;
};

}  // namespace

// The percentage is written as already computed by Job::Progress; nothing is recalculated here.
void Progress::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("percent", Percent);
  w.Field("downloaded_bytes", DownloadedBytes);
  w.Field("total_bytes", TotalBytes);
  w.EndObject();
}

void ReleaseNotes::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("version", Version);
  w.Field("released_at", ReleasedAt);
  w.StringList("items", Items);
  w.EndObject();
}

// Items stays nullopt when the key is absent; NewStatus later turns that into an empty list for
// display.
ReleaseNotes ReleaseNotes::FromJSON(const json::Value& v) {
  decoder d(v, "ReleaseNotes");
  ReleaseNotes n;
  d.str("version", n.Version);
  d.time("released_at", n.ReleasedAt);
  d.strings("items", n.Items);
  return n;
}

void Asset::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("name", Name);
  w.Field("url", URL);
  w.Field("size", Size);
  w.EndObject();
}

// Also runs for each element of a check result's asset list, so one malformed asset makes the
// whole check result fail to decode.
Asset Asset::FromJSON(const json::Value& v) {
  decoder d(v, "Asset");
  Asset a;
  d.str("name", a.Name);
  d.str("url", a.URL);
  d.integer("size", a.Size, "int64");
  return a;
}

void CheckResult::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("latest", Latest);
  w.Field("release_url", ReleaseURL);
  // The key is left out when there is no refusal. Reading a missing key gives the empty string
  // back, so the record still survives a round trip.
  if (!ReleaseURLRefused.empty()) w.Field("release_url_refused", ReleaseURLRefused);
  // Nested records write their own object, so the key has to be written first, unlike the Field
  // calls, which write key and value together.
  w.Key("notes");
  Notes.WriteJSON(w);
  w.Key("assets");
  w.BeginArray();
  for (const auto& a : Assets) a.WriteJSON(w);
  w.EndArray();
  w.Field("checked_at", CheckedAt);
  w.EndObject();
}

CheckResult CheckResult::FromJSON(const json::Value& v) {
  decoder d(v, "CheckResult");
  CheckResult c;
  d.str("latest", c.Latest);
  d.str("release_url", c.ReleaseURL);
  d.str("release_url_refused", c.ReleaseURLRefused);
  d.record("notes", c.Notes);
  d.records("assets", c.Assets);
  d.time("checked_at", c.CheckedAt);
  return c;
}

void Job::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("tag", Tag);
  w.Field("state", State);
  w.Field("error", Error);
  w.Field("started_at", StartedAt);
  w.Field("downloaded_bytes", DownloadedBytes);
  w.Field("total_bytes", TotalBytes);
  w.Field("staged_binary", StagedBinary);
  w.EndObject();
}

// Checks types and number ranges but not meaning: an unknown state or a negative byte count is
// accepted. Job::Progress copes with a total of zero or less by reporting no progress.
Job Job::FromJSON(const json::Value& v) {
  decoder d(v, "Job");
  Job j;
  d.str("tag", j.Tag);
  d.str("state", j.State);
  d.str("error", j.Error);
  d.time("started_at", j.StartedAt);
  d.integer("downloaded_bytes", j.DownloadedBytes, "int64");
  d.integer("total_bytes", j.TotalBytes, "int64");
  d.str("staged_binary", j.StagedBinary);
  return j;
}

void RestartRequest::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("kind", Kind);
  // A plain restart has no tag, and its key is then omitted rather than written as an empty
  // string.
  if (!Tag.empty()) w.Field("tag", Tag);
  w.Field("requested_at", RequestedAt);
  w.Field("requested_by", RequestedBy);
  w.EndObject();
}

RestartRequest RestartRequest::FromJSON(const json::Value& v) {
  decoder d(v, "RestartRequest");
  RestartRequest r;
  d.str("kind", r.Kind);
  d.str("tag", r.Tag);
  d.time("requested_at", r.RequestedAt);
  // A negative number or one of 2^32 and above is rejected instead of wrapping to another value.
  d.integer("requested_by", r.RequestedBy, "uint32");
  return r;
}

void Result::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("outcome", Outcome);
  w.Field("kind", Kind);
  w.Field("tag", Tag);
  w.Field("from_version", FromVersion);
  w.Field("started_at", StartedAt);
  w.Field("finished_at", FinishedAt);
  w.EndObject();
}

// The outcome is taken as any string; Result::IsKnown tells whether it is one of the recognised
// values.
Result Result::FromJSON(const json::Value& v) {
  decoder d(v, "Result");
  Result r;
  d.str("outcome", r.Outcome);
  d.str("kind", r.Kind);
  d.str("tag", r.Tag);
  d.str("from_version", r.FromVersion);
  d.time("started_at", r.StartedAt);
  // Pairs with the writer, which puts null here while the helper is still running.
  d.optionalTime("finished_at", r.FinishedAt);
  return r;
}

void RunningInfo::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("version", Version);
  w.Field("pid", Pid);
  w.Field("started_at", StartedAt);
  w.EndObject();
}

RunningInfo RunningInfo::FromJSON(const json::Value& v) {
  decoder d(v, "RunningInfo");
  RunningInfo r;
  d.str("version", r.Version);
  d.integer("pid", r.Pid, "int");
  d.time("started_at", r.StartedAt);
  return r;
}

void HelperStatus::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("version", Version);
  w.Field("service", Service);
  w.Field("binary", Binary);
  w.Field("data_dir", DataDir);
  w.Field("installed_at", InstalledAt);
  w.EndObject();
}

HelperStatus HelperStatus::FromJSON(const json::Value& v) {
  decoder d(v, "HelperStatus");
  HelperStatus h;
  d.integer("version", h.Version, "int");
  d.str("service", h.Service);
  d.str("binary", h.Binary);
  d.str("data_dir", h.DataDir);
  d.time("installed_at", h.InstalledAt);
  return h;
}

// Every key is written in every state, with null for what is unset, including release_url_refused,
// which CheckResult omits when empty. A consumer can therefore rely on a fixed set of keys.
void UpdateStatus::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("current", Current);
  w.Field("latest", Latest);
  w.Field("available", Available);
  w.Field("release_url", ReleaseURL);
  w.Field("release_url_refused", ReleaseURLRefused);
  w.Key("notes");
  if (Notes) {
    Notes->WriteJSON(w);
  } else {
    w.Null();
  }
  w.Field("checked_at", CheckedAt);
  w.Field("can_apply", CanApply);
  w.Field("state", State);
  w.Key("progress");
  if (Progress) {
    Progress->WriteJSON(w);
  } else {
    w.Null();
  }
  w.Field("error", Error);
  w.Field("started_at", StartedAt);
  w.Field("finished_at", FinishedAt);
  w.Field("container", Container);
  w.EndObject();
}

}  // namespace kestrune::domain::update
