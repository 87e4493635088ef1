/*
 * Runs real scripts and checks the lines their console calls write, as collected by Capture. Each
 * line is a 20-character time prefix, the formatted text and a newline, so the tests compare from
 * offset 20. util.format is checked through the script's return value instead.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "flow/js/eval.h"
#include "flow/js/script.h"

namespace marlit::flow::js {
namespace {

using testing::Capture;
using testing::Handler;

struct FormatCase {
  std::string call;  // the arguments of console.log
  std::string line;  // what follows the time prefix
};

// Specifiers take arguments from left to right, and arguments left over are appended with spaces.
// A specifier that is unknown or has no argument stays as written: '%s %s' with 'only' gives "only
// %s", and '%%s' with 'x' gives "%s x".
TEST(ConsoleTest, FormatsLikePrintf) {
  const std::vector<FormatCase> cases = {
      {"'plain'", "plain"},
      {"'a %s b', 'x'", "a x b"},
      {"'%s', {}", "[object Object]"},
      {"'%d', '42'", "42"},
      {"'%d', 'x'", "NaN"},
      {"'%d', 1.5", "1.5"},
      {"'%j', {a: [1, 'b']}", "{\"a\":[1,\"b\"]}"},
      {"'%j', undefined", "undefined"},
      {"'100%%'", "100%"},
      {"'%%s', 'x'", "%s x"},
      {"'%s %s', 'only'", "only %s"},
      {"'%x', 1", "%x 1"},
      {"'end %'", "end %"},
      {"'%s', 'a', 'b', 3, null", "a b 3 null"},
      {"1, 2", "1 2"},
      {"[1, 2], undefined", "1,2 undefined"},
      {"", ""},
      {"'多字节 %s', '文字'", "多字节 文字"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    Capture capture;
    auto result = DoScript(Handler("console.log(" + c.call + ")"), {}, capture.Configure());
    ASSERT_TRUE(result.ok()) << result.error().message();
    ASSERT_EQ(capture.console.size(), 1u);
    const std::string& line = capture.console[0];
    // The prefix and the newline alone make 21 characters, which is what console.log() without
    // arguments writes. The check also keeps the substr calls in range.
    ASSERT_GE(line.size(), 21u);
    EXPECT_TRUE(
        std::regex_match(line.substr(0, 20), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
        << line;
    EXPECT_EQ(line.substr(20), c.line + "\n");
  }
}

TEST(ConsoleTest, WarnAndErrorWriteLinesToo) {
  Capture capture;
  // The comma operator fits three calls into the single expression that Handler returns.
  auto result = DoScript(Handler("(console.warn('w %d', 1), console.error('e'), console.log('l'))"),
                         {}, capture.Configure());
  ASSERT_TRUE(result.ok()) << result.error().message();
  ASSERT_EQ(capture.console.size(), 3u);
  EXPECT_EQ(capture.console[0].substr(20), "w 1\n");
  EXPECT_EQ(capture.console[1].substr(20), "e\n");
  EXPECT_EQ(capture.console[2].substr(20), "l\n");
}

TEST(ConsoleTest, UtilFormatReturnsTheText) {
  Capture capture;
  auto result = DoScript(Handler("require('util').format('%s=%d %j', 'a', '7', [1], 'rest')"), {},
                         capture.Configure());
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(*result->String(), "a=7 [1] rest");
}

TEST(ConsoleTest, FailingConversionFailsTheScript) {
  Capture capture;
  auto result =
      DoScript(Handler("console.log('%s', {toString: function () { throw new Error('no text') }})"),
               {}, capture.Configure());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "脚本函数执行错误,Error: no text");
  // The exception from toString leaves the script before anything is written, so there is no
  // partial line.
  EXPECT_TRUE(capture.console.empty());
}

}  // namespace
}  // namespace marlit::flow::js
