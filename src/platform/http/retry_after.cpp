// Retry-After: delta-seconds or one of the three HTTP date forms, all in GMT.
#include "platform/http/retry_after.h"

#include <array>
#include <cstdint>

namespace platform::http {
namespace {

using std::chrono::system_clock;

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Reads a date field by field; any mismatch sets `ok` to false for good.
class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}

  bool ok() const { return ok_ && rest_.empty(); }

  void Literal(std::string_view expected) {
    if (rest_.substr(0, expected.size()) == expected) {
      rest_.remove_prefix(expected.size());
    } else {
      ok_ = false;
    }
  }

  // Exactly `count` digits.
  int Digits(std::size_t count) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (i >= rest_.size() || !IsDigit(rest_[i])) {
        ok_ = false;
        return 0;
      }
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(count);
    return value;
  }

  // A day of the month in the asctime form: two digits, or a blank and one digit.
  int PaddedDay() {
    if (!rest_.empty() && rest_.front() == ' ') {
      rest_.remove_prefix(1);
      return Digits(1);
    }
    return Digits(2);
  }

  // The index of the name in `names` that comes next, or -1.
  template <std::size_t N>
  int Name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      if (rest_.substr(0, names[i].size()) == names[i]) {
        rest_.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok_ = false;
    return -1;
  }

  // "hh:mm:ss"
  void Time(int& hour, int& minute, int& second) {
    hour = Digits(2);
    Literal(":");
    minute = Digits(2);
    Literal(":");
    second = Digits(2);
  }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

struct Fields {
  int year = 0;
  int month = 0;  // 0-11
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The two forms that start with the day's name and a comma:
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"     (short name, blanks, four-digit year)
//   RFC 850      "Sunday, 06-Nov-94 08:49:37 GMT"    (long name, dashes, two-digit year, whose
//                                                     century the caller settles)
template <std::size_t N>
std::optional<Fields> CommaDate(std::string_view text, const std::array<std::string_view, N>& days,
                                std::string_view separator, std::size_t year_digits) {
  Reader r(text);
  Fields f;
  r.Name(days);
  r.Literal(", ");
  f.day = r.Digits(2);
  r.Literal(separator);
  f.month = r.Name(kMonths);
  r.Literal(separator);
  f.year = r.Digits(year_digits);
  r.Literal(" ");
  r.Time(f.hour, f.minute, f.second);
  r.Literal(" GMT");
  if (!r.ok()) return std::nullopt;
  return f;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Fields> AsctimeDate(std::string_view text) {
  Reader r(text);
  Fields f;
  r.Name(kShortDays);
  r.Literal(" ");
  f.month = r.Name(kMonths);
  r.Literal(" ");
  f.day = r.PaddedDay();
  r.Literal(" ");
  r.Time(f.hour, f.minute, f.second);
  r.Literal(" ");
  f.year = r.Digits(4);
  if (!r.ok()) return std::nullopt;
  return f;
}

// The instant the fields name; nothing for an impossible date or time. A leap second (:60) is
// allowed, as the formats allow it; it counts as the first second of the next minute.
std::optional<std::chrono::sys_seconds> ToTimePoint(const Fields& f) {
  const std::chrono::year_month_day date{std::chrono::year(f.year),
                                         std::chrono::month(static_cast<unsigned>(f.month + 1)),
                                         std::chrono::day(static_cast<unsigned>(f.day))};
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(f.hour) + std::chrono::minutes(f.minute) +
         std::chrono::seconds(f.second);
}

}  // namespace

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    system_clock::time_point now) {
  value = TrimBlanks(value);
  if (value.empty()) return std::nullopt;

  if (IsDigit(value.front())) {
    std::int64_t seconds = 0;
    for (char c : value) {
      if (!IsDigit(c)) return std::nullopt;
      seconds = seconds * 10 + (c - '0');
      if (seconds > kMaxRetryAfter.count()) return std::nullopt;  // absurd, and never overflows
    }
    return std::chrono::seconds(seconds);
  }

  std::optional<Fields> fields = CommaDate(value, kShortDays, " ", 4);
  if (!fields) fields = AsctimeDate(value);
  if (!fields) {
    fields = CommaDate(value, kLongDays, "-", 2);
    if (fields) {
      // The year with these two digits from 49 years back to 50 years ahead.
      const int this_year = static_cast<int>(
          std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now)).year());
      int year = this_year / 100 * 100 + fields->year;
      if (year > this_year + 50) {
        year -= 100;
      } else if (year <= this_year - 50) {
        year += 100;
      }
      fields->year = year;
    }
  }
  if (!fields) return std::nullopt;
  const std::optional<std::chrono::sys_seconds> when = ToTimePoint(*fields);
  if (!when) return std::nullopt;
  // Whole seconds first: a date centuries away does not fit the clock's finer unit.
  const std::chrono::sys_seconds now_seconds = std::chrono::floor<std::chrono::seconds>(now);
  if (*when < now_seconds) return std::chrono::seconds(0);
  if (*when - now_seconds > kMaxRetryAfter) return std::nullopt;
  if (*when <= now) return std::chrono::seconds(0);
  const std::chrono::seconds wait = std::chrono::ceil<std::chrono::seconds>(*when - now);
  if (wait > kMaxRetryAfter) return std::nullopt;
  return wait;
}

}  // namespace platform::http
