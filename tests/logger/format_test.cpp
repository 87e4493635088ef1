#include "logger/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace marlit::logger {
namespace {

using namespace std::chrono;

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(TextValue, BareOrQuotedWithEscapes) {
  // Plain ASCII words stay bare, and anything else is quoted with escapes. The embedded NUL case
  // needs the explicit length 5, because conversion from a C string would stop after "nul".
  const QuoteCase cases[] = {
      {"", ""},
      {"abcXYZ019-._/@^+", "abcXYZ019-._/@^+"},
      {"__main__", "__main__"},
      {"v3.0.9", "v3.0.9"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {"12:30", R"("12:30")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"\a\b\f\r\t\v", R"("\a\b\f\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"服务启动", "\"服务启动\""},
      {"é", "\"é\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji: a symbol, printable
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // U+FFFD written as such is printable
      {"\xC2\xA0", R"("\u00a0")"},                   // no-break space is not printable
      {"\xC2\xAD", R"("\u00ad")"},                   // soft hyphen
      {"\xE2\x80\x8B", R"("\u200b")"},               // zero width space (format)
      {"\xE2\x80\xA8", R"("\u2028")"},               // line separator
      {"\xEE\x80\x80", R"("\ue000")"},               // private use
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},       // private use, plane 15
      {"\xC2\x85", R"("\u0085")"},                   // C1 control
      {"\xff", R"("\xff")"},
      {"a\xC3", R"("a\xc3")"},                        // truncated sequence
      {"\xC0\xAF", R"("\xc0\xaf")"},                  // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    // The input goes through Quote so that control bytes stay readable in a failure message.
    EXPECT_EQ(TextValue(c.in), c.want) << "input: " << Quote(c.in);
  }
}

class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // Copied into a string before setenv, since that call may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library caches the zone, so tzset must follow each change of TZ.
    tzset();
  }
  ~TimeZone() {
    // An unset TZ is kept apart from an empty one, which has its own meaning.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(FormatTime, LocalRfc3339WithWholeSeconds) {
  // 2023-01-02T03:04:05.900Z
  auto t = system_clock::time_point(seconds(1672628645)) + milliseconds(900);
  // POSIX zone strings count hours west of UTC, so the sign is reversed in the output: CST-8 gives
  // +08:00, and XXX+5:30 moves 03:04:05 back to 21:34:05 on the previous day.
  struct Case {
    const char* tz;
    std::string want;
  } cases[] = {
      {"UTC0", "2023-01-02T03:04:05Z"},
      {"CST-8", "2023-01-02T11:04:05+08:00"},
      {"XXX+5:30", "2023-01-01T21:34:05-05:30"},
      {"YYY-0:00:30", "2023-01-02T03:04:35+00:00"},  // under a minute, yet not UTC
  };
  for (const auto& c : cases) {
    // Built inside the loop body so that the old zone is back before the next case starts.
    TimeZone tz(c.tz);
    EXPECT_EQ(FormatTime(t), c.want) << c.tz;
  }
  TimeZone utc("UTC0");
  // Before the epoch the seconds still round down.
  EXPECT_EQ(FormatTime(system_clock::time_point(milliseconds(-1))), "1969-12-31T23:59:59Z");
}

TEST(FormatText, FixedKeysThenSortedFields) {
  // The field named msg collides with the line's own key and comes out as fields.msg, which is
  // sorted under that new name, between b and tag.
  std::map<std::string, std::string> fields{
      {"version", "v3.0.9"}, {"tag", "__main__"}, {"b", "x y"}, {"msg", "clash"}};
  Line line{"2023-01-02T11:04:05+08:00", Level::kWarn, "hello \"you\"", &fields};
  EXPECT_EQ(FormatText(line),
            "time=\"2023-01-02T11:04:05+08:00\" level=warning msg=\"hello \\\"you\\\"\" b=\"x y\" "
            "fields.msg=clash tag=__main__ version=v3.0.9\n");
  // An empty message drops the msg key altogether, and a null field map is accepted as no fields.
  line.msg = "";
  line.fields = nullptr;
  line.level = Level::kTrace;
  EXPECT_EQ(FormatText(line), "time=\"2023-01-02T11:04:05+08:00\" level=trace\n");
}

}  // namespace
}  // namespace marlit::logger
