/*
 * Writes doubles and points in time as text. The number forms start from the shortest scientific
 * digits of std::to_chars, choose between exponent and plain notation by size, and share one plain
 * writer. The time forms split a millisecond count into local calendar fields and a fraction, then
 * differ in separator, offset style and zone name.
 */
#include "util/json/internal.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace marlit::util::json::internal {

// Needs a finite d, since the layout is worked out from the exponent. For 1234.5 the text
// 1.2345e+03 gives the digits 12345 and exponent 3, so four digits go before the point. Zero gives
// "0", and negative zero keeps its sign.
void AppendFixedShortest(std::string& out, double d) {
  char buf[64];
  const char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  const char* p = buf;
  if (*p == '-') out.push_back(*p++);
  const char* e = end;
  while (e > p && e[-1] != 'e') --e;
  int exp = 0;
  // from_chars accepts a minus but not a plus, so the plus is stepped over.
  std::from_chars(e[0] == '+' ? e + 1 : e, end, exp);
  // Significant digits without the point: "d" or "d.ddd".
  char digits[32];
  int nd = 0;
  for (const char* q = p; q < e - 1; ++q) {
    if (*q != '.') digits[nd++] = *q;
  }
  if (exp >= 0) {
    const int int_len = exp + 1;
    // Too few digits to reach the point: 1500 is 15 with exponent 3, so two zeros follow.
    if (nd <= int_len) {
      out.append(digits, nd);
      out.append(int_len - nd, '0');
      return;
    }
    out.append(digits, int_len);
    out.push_back('.');
    out.append(digits + int_len, nd - int_len);
    return;
  }
  // 0.00025 has exponent -4, so three zeros stand between the point and 25.
  out.append("0.");
  out.append(-exp - 1, '0');
  out.append(digits, nd);
}

// A number's JSON form: shortest round-trip digits, plain notation for
// 1e-6 <= |x| < 1e21, otherwise exponent form whose negative exponent drops a leading zero.
void AppendJsonFloat(std::string& out, double d) {
  char buf[64];
  const double a = std::fabs(d);
  // Zero is below 1e-6 too and must be kept out of exponent form by its own test.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
    const std::ptrdiff_t n = end - buf;
    // Turns 1e-07 into 1e-7, while 1e-10 and 1e-100 do not match. Positive exponents start at 21
    // here, so they have no leading zero.
    if (n >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
      end[-2] = end[-1];
      --end;
    }
    out.append(buf, end);
  } else {
    AppendFixedShortest(out, d);
  }
}

void AppendFloatText(std::string& out, double d) {
  if (std::isnan(d)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(d)) {
    out.append(d > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[64];
  char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  // The decimal exponent of the shortest digits decides the form: exponent form below -4 and
  // from 6 on.
  const char* e = end;
  while (e > buf && e[-1] != 'e') --e;
  int exp = 0;
  std::from_chars(e[0] == '+' ? e + 1 : e, end, exp);
  // 0.0001 has exponent -4 and stays plain, while 1234567 has exponent 6 and becomes 1.234567e+06.
  if (d != 0 && (exp < -4 || exp >= 6)) {
    out.append(buf, end);
    return;
  }
  AppendFixedShortest(out, d);
}

namespace {

struct LocalTime {
  std::tm tm{};
  int millis = 0;
};

LocalTime ToLocal(Time t) {
  const auto ms = t.time_since_epoch().count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // Division rounds toward zero, so times before the epoch leave a negative remainder: -1 ms
  // becomes second -1 with 999 ms.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  LocalTime lt;
  lt.millis = millis;
  localtime_r(&secs, &lt.tm);
  return lt;
}

// 250 gives .25 and 7 gives .007. Zero must return early, or the trimming loop would find no
// nonzero digit to stop at.
void AppendFraction(std::string& out, int millis) {
  if (millis == 0) return;
  char buf[8];
  int len = std::snprintf(buf, sizeof buf, ".%03d", millis);
  while (buf[len - 1] == '0') --len;
  out.append(buf, len);
}

void AppendDateTime(std::string& out, const std::tm& tm, char sep) {
  char buf[64];
  const int len =
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, sep, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(buf, len);
}

}  // namespace

void AppendTimeString(std::string& out, Time t) {
  const LocalTime lt = ToLocal(t);
  AppendDateTime(out, lt.tm, ' ');
  AppendFraction(out, lt.millis);
  const long off = lt.tm.tm_gmtoff;
  // Splitting the absolute value keeps the sign out of the minutes: -12600 seconds prints as
  // -0330.
  const long a = off < 0 ? -off : off;
  char buf[16];
  const int len =
      std::snprintf(buf, sizeof buf, " %c%02ld%02ld ", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  out.append(buf, len);
  if (lt.tm.tm_zone != nullptr) out.append(lt.tm.tm_zone);
}

bool AppendTimeRfc3339(std::string& out, Time t) {
  const LocalTime lt = ToLocal(t);
  const int year = lt.tm.tm_year + 1900;
  // Checked before anything is appended, so a refusal leaves out as it was.
  if (year < 0 || year > 9999) return false;
  AppendDateTime(out, lt.tm, 'T');
  AppendFraction(out, lt.millis);
  const long off = lt.tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return true;
  }
  const long a = off < 0 ? -off : off;
  char buf[16];
  const int len =
      std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  out.append(buf, len);
  return true;
}

}  // namespace marlit::util::json::internal
