#include "internal/domain/site/location.h"

#include <date/tz.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "platform/fsutil/fsutil.h"

namespace kestrune::domain::site {

namespace timeutil = platform::timeutil;

namespace {

// Where the Debian tzdata package installs the zones, and where the date
// library built against the system database reads them.
constexpr std::string_view kZoneInfoDir = "/usr/share/zoneinfo";

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t YearOfDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return yoe + era * 400 + (m <= 2);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The rule a time-zone file ends with: how the zone's clocks go on after its
// last listed transition (the TZ environment variable's format, such as
// "CET-1CEST,M3.5.0,M10.5.0/3"). The database lists transitions only up to
// 2037; later instants need this rule.
class PosixRule {
 public:
  static std::optional<PosixRule> Parse(std::string_view s) {
    PosixRule r;
    if (!Name(s) || !Offset(s, r.std_)) return std::nullopt;
    r.std_ = -r.std_;  // the format counts west of UTC
    if (s.empty()) return r;
    if (!Name(s)) return std::nullopt;
    r.hasDST_ = true;
    r.dst_ = r.std_ + 3600;
    if (!s.empty() && s[0] != ',') {
      if (!Offset(s, r.dst_)) return std::nullopt;
      r.dst_ = -r.dst_;
    }
    if (s.empty()) s = ",M3.2.0,M11.1.0";  // the format's default rule
    if (s[0] != ',') return std::nullopt;
    s.remove_prefix(1);
    if (!ParseDate(s, r.start_) || s.empty() || s[0] != ',') return std::nullopt;
    s.remove_prefix(1);
    if (!ParseDate(s, r.end_) || !s.empty()) return std::nullopt;
    return r;
  }

  int64_t OffsetAt(int64_t unix) const {
    if (!hasDST_) return std_;
    const int64_t year = YearOfDays(FloorDiv(unix, 86400));
    struct Change {
      int64_t at;
      int64_t offset;
    };
    std::vector<Change> changes;
    for (int64_t y = year - 1; y <= year + 1; y++) {
      changes.push_back({start_.At(y, std_), dst_});
      changes.push_back({end_.At(y, dst_), std_});
    }
    std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.at < b.at; });
    int64_t offset = changes.front().offset == dst_ ? std_ : dst_;
    for (const auto& c : changes) {
      if (c.at > unix) break;
      offset = c.offset;
    }
    return offset;
  }

 private:
  struct Date {
    enum Kind { kJulian, kDay, kMonth } kind = kMonth;
    int day = 0, week = 0, month = 0;
    int64_t time = 2 * 3600;

    // The instant of the change in year y, given the offset in force before it.
    int64_t At(int64_t y, int64_t offsetBefore) const {
      const int64_t jan1 = DaysFromCivil(y, 1, 1);
      int64_t days = 0;
      switch (kind) {
        case kJulian:
          days = jan1 + day - 1 + (IsLeap(y) && day >= 60 ? 1 : 0);
          break;
        case kDay:
          days = jan1 + day;
          break;
        case kMonth: {
          const int64_t first = DaysFromCivil(y, month, 1);
          const int64_t weekdayOfFirst = ((first % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
          int64_t d = (day - weekdayOfFirst + 7) % 7 + 1 + (week - 1) * 7;
          while (d > DaysInMonth(y, month)) d -= 7;
          days = first + d - 1;
          break;
        }
      }
      return days * 86400 + time - offsetBefore;
    }
  };

  static bool Name(std::string_view& s) {
    if (s.empty()) return false;
    if (s[0] == '<') {
      const size_t end = s.find('>');
      if (end == std::string_view::npos || end < 2) return false;
      s.remove_prefix(end + 1);
      return true;
    }
    size_t i = 0;
    while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) i++;
    if (i < 3) return false;
    s.remove_prefix(i);
    return true;
  }

  static bool Number(std::string_view& s, int64_t& out, int64_t max) {
    size_t i = 0;
    out = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i < 4) out = out * 10 + (s[i++] - '0');
    if (i == 0 || out > max) return false;
    s.remove_prefix(i);
    return true;
  }

  // [+-]hh[:mm[:ss]], hours up to a week as the rules' times allow.
  static bool Offset(std::string_view& s, int64_t& out) {
    int64_t sign = 1;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      if (s[0] == '-') sign = -1;
      s.remove_prefix(1);
    }
    int64_t h, m = 0, sec = 0;
    if (!Number(s, h, 167)) return false;
    if (!s.empty() && s[0] == ':') {
      s.remove_prefix(1);
      if (!Number(s, m, 59)) return false;
      if (!s.empty() && s[0] == ':') {
        s.remove_prefix(1);
        if (!Number(s, sec, 59)) return false;
      }
    }
    out = sign * (h * 3600 + m * 60 + sec);
    return true;
  }

  static bool ParseDate(std::string_view& s, Date& d) {
    int64_t a, b, c;
    if (s.empty()) return false;
    if (s[0] == 'J') {
      s.remove_prefix(1);
      if (!Number(s, a, 365) || a < 1) return false;
      d.kind = Date::kJulian;
      d.day = static_cast<int>(a);
    } else if (s[0] == 'M') {
      s.remove_prefix(1);
      if (!Number(s, a, 12) || a < 1 || s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
      if (!Number(s, b, 5) || b < 1 || s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
      if (!Number(s, c, 6)) return false;
      d.kind = Date::kMonth;
      d.month = static_cast<int>(a);
      d.week = static_cast<int>(b);
      d.day = static_cast<int>(c);
    } else {
      if (!Number(s, a, 365)) return false;
      d.kind = Date::kDay;
      d.day = static_cast<int>(a);
    }
    if (!s.empty() && s[0] == '/') {
      s.remove_prefix(1);
      if (!Offset(s, d.time)) return false;
    }
    return true;
  }

  int64_t std_ = 0;
  int64_t dst_ = 0;
  bool hasDST_ = false;
  Date start_, end_;
};

// The closing rule of a zone's file (format version 2 and later end with a
// line feed, the rule and a line feed); nothing when the file has none.
std::optional<PosixRule> ReadClosingRule(const std::string& zoneName) {
  std::string data;
  try {
    data = platform::fsutil::ReadFile(std::string(kZoneInfoDir) + "/" + zoneName);
  } catch (const platform::errors::Error&) {
    return std::nullopt;
  }
  constexpr size_t kMaxFile = 1 << 20;
  if (data.size() > kMaxFile) return std::nullopt;
  if (data.size() < 6 || data.compare(0, 4, "TZif") != 0 || data[4] < '2' || data.back() != '\n') return std::nullopt;
  const size_t open = data.rfind('\n', data.size() - 2);
  if (open == std::string::npos) return std::nullopt;
  return PosixRule::Parse(std::string_view(data).substr(open + 1, data.size() - 2 - open));
}

const std::string& UTCName() {
  static const std::string name = "UTC";
  return name;
}

}  // namespace

struct Location::Zone {
  std::string name;
  const date::time_zone* tz = nullptr;
  std::optional<PosixRule> rule;
};

Location::Location() = default;
Location::Location(std::shared_ptr<const Zone> zone) : zone_(std::move(zone)) {}
Location Location::UTC() { return Location(); }

const std::string& Location::Name() const { return zone_ ? zone_->name : UTCName(); }

std::chrono::seconds Location::OffsetAt(timeutil::Time t) const {
  if (!zone_) return std::chrono::seconds(0);
  const date::sys_seconds at{std::chrono::seconds(t.Unix())};
  const date::sys_info info = zone_->tz->get_info(at);
  // The database's last interval runs open-ended from its final listed
  // transition; from there on the closing rule tells the offset.
  static const date::sys_seconds kOpenEnded{date::sys_days{date::year{30000} / 1 / 1}};
  if (zone_->rule && info.end >= kOpenEnded) return std::chrono::seconds(zone_->rule->OffsetAt(t.Unix()));
  return info.offset;
}

timeutil::Time Location::WallClock(timeutil::Time t) const { return t.Add(OffsetAt(t)); }

std::optional<Location> LoadLocation(std::string_view name) {
  if (name == "UTC") return Location::UTC();
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Location::Zone>, std::less<>> loaded;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = loaded.find(name); it != loaded.end()) return Location(it->second);
  }
  auto zone = std::make_shared<Location::Zone>();
  try {
    // A lookup in the database's list of zones: a name that is not listed is
    // unknown, whatever files may lie around.
    zone->tz = date::locate_zone(name);
    // The data is read on first use; read it now so that a broken file
    // counts as unknown here rather than failing later.
    zone->tz->get_info(date::sys_seconds{});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  zone->name = zone->tz->name();
  zone->rule = ReadClosingRule(zone->name);
  std::lock_guard<std::mutex> lock(mu);
  auto [it, inserted] = loaded.emplace(std::string(name), std::move(zone));
  return Location(it->second);
}

}  // namespace kestrune::domain::site
