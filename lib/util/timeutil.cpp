#include "util/timeutil.hpp"

#include <cstdio>
#include <ctime>

#include "util/format.hpp"

namespace nw {

namespace {

// Writes v/10^prec's fraction (".12345", trailing zeros dropped, nothing when
// zero) in front of buf's tail, like Go's fmtFrac.
void FracInto(std::string& tail, uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int d = static_cast<int>(v % 10);
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  if (print) tail.insert(0, "." + digits);
}

std::string Frac9(int64_t nanos) {
  if (nanos == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(nanos));
  std::string s(buf);
  while (!s.empty() && s.back() == '0') s.pop_back();
  return "." + s;
}

}  // namespace

std::string FormatDuration(Nanos d) {
  int64_t raw = d.count();
  bool neg = raw < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(raw + 1)) + 1 : static_cast<uint64_t>(raw);
  std::string s;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    s = unit;
    FracInto(s, u, prec);
    s.insert(0, std::to_string(u));
  } else {
    s = "s";
    FracInto(s, u, 9);
    s.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      s.insert(0, "m");
      s.insert(0, std::to_string(u % 60));
      u /= 60;
      if (u > 0) {
        s.insert(0, "h");
        s.insert(0, std::to_string(u));
      }
    }
  }
  if (neg) s.insert(0, "-");
  return s;
}

Result<Nanos> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  auto bad = [&]() { return Err("time: invalid duration %q", orig); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Nanos(0);
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return bad();
    long double v = 0;
    bool pre = false, post = false;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      v = v * 10 + (s[0] - '0');
      s.remove_prefix(1);
      pre = true;
    }
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      long double scale = 0.1L;
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        v += (s[0] - '0') * scale;
        scale /= 10;
        s.remove_prefix(1);
        post = true;
      }
    }
    if (!pre && !post) return bad();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Err("time: missing unit in duration %q", orig);
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return Err("time: unknown unit %q in duration %q", unit, orig);
    total += v * mult;
    if (total > 9.223372036854775807e18L) return bad();
  }
  int64_t ns = static_cast<int64_t>(total + 0.5L);
  return Nanos(neg ? -ns : ns);
}

CivilTime ToCivil(TimePoint t, bool utc) {
  int64_t ns = UnixNano(t);
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  CivilTime c{};
  if (utc) {
    gmtime_r(&tt, &tm);
    c.offset_seconds = 0;
    c.zone = "UTC";
  } else {
    localtime_r(&tt, &tm);
    c.offset_seconds = static_cast<int>(tm.tm_gmtoff);
    c.zone = tm.tm_zone ? tm.tm_zone : "";
    if (c.zone == "GMT" && c.offset_seconds == 0) c.zone = "UTC";
  }
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.nanos = frac;
  c.weekday = tm.tm_wday;
  c.yearday = tm.tm_yday;
  return c;
}

std::string FormatStdTime(TimePoint t, bool utc) {
  CivilTime c = ToCivil(t, utc);
  int off = c.offset_seconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return Sprintf("%04d-%02d-%02d %02d:%02d:%02d%s %c%02d%02d %s", c.year, c.month, c.day, c.hour, c.minute, c.second,
                 Frac9(c.nanos), sign, off / 3600, (off / 60) % 60, c.zone);
}

namespace {
std::string RFC3339(TimePoint t, bool utc, bool nano) {
  CivilTime c = ToCivil(t, utc);
  std::string zone;
  if (c.offset_seconds == 0 && utc) {
    zone = "Z";
  } else {
    int off = c.offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    zone = Sprintf("%c%02d:%02d", sign, off / 3600, (off / 60) % 60);
    if (c.offset_seconds == 0) zone = "Z";
  }
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d%s%s", c.year, c.month, c.day, c.hour, c.minute, c.second,
                 nano ? Frac9(c.nanos) : std::string(), zone);
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
}  // namespace

std::string FormatRFC3339(TimePoint t, bool utc) { return RFC3339(t, utc, false); }
std::string FormatRFC3339Nano(TimePoint t, bool utc) { return RFC3339(t, utc, true); }

Result<TimePoint> ParseRFC3339(std::string_view s) {
  auto bad = [&]() { return Err("parsing time %q as \"2006-01-02T15:04:05Z07:00\": cannot parse", s); };
  auto num = [&](size_t pos, size_t len, int* out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  if (s.size() < 20 || !num(0, 4, &y) || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' || !num(8, 2, &d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, &h) || s[13] != ':' || !num(14, 2, &mi) ||
      s[16] != ':' || !num(17, 2, &se))
    return bad();
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return Err("parsing time %q: month, day or time out of range", s);
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap)) return Err("parsing time %q: day out of range", s);
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return bad();
    for (; digits < 9; ++digits) nanos *= 10;
  }
  if (i >= s.size()) return bad();
  int offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!num(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, &om)) return bad();
    if (oh > 23 || om > 59) return Err("parsing time %q: time zone offset out of range", s);
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return Err("parsing time %q: extra text: %q", s, s.substr(i));
  int64_t days = DaysFromCivil(y, mo, d);
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  return FromUnixNano(secs * 1000000000 + nanos);
}

}  // namespace nw
