/*
 * Checks the case folding, trimming and case mapping helpers against fixed inputs and expected
 * results. Table rows are printed on failure because EXPECT_EQ lets the loop run on to later rows.
 * Case handling must leave bytes other than ASCII letters unchanged.
 */
#include "util/text/text.h"

#include <gtest/gtest.h>

namespace marlit::util::text {
namespace {

TEST(TextTest, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"ACCEPT", "accept", true},
      {"tokenType", "TOKENTYPE", true},
      {"accept", "accepts", false},
      {"accept", "acceps", false},
      // Only ASCII letters fold: '@' and '`' sit next to 'A' and 'a' but are no letters.
      {"@", "`", false},
      {"[", "{", false},
      // Bytes above ASCII are compared as they stand.
      {"\xC3\x84", "\xC3\xA4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
    // Swapping the arguments puts the shorter string on either side, so "accept" must differ from
    // "accepts" in both orders.
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << '"' << c.b << "\" vs \"" << c.a << '"';
  }
}

TEST(TextTest, TrimLowerUpper) {
  struct Case {
    std::string_view in;
    // Holds single characters to strip, not a substring: "{}" takes two characters off each end of
    // "{{x}}".
    std::string_view set;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", kSpace, ""},
      {" \t\r\n", kSpace, ""},
      {"  a b  ", kSpace, "a b"},
      {"\r\nvalue\t", kSpace, "value"},
      {"\vvalue\f", kSpace, "\vvalue\f"},  // not JSON white space
      {"\vvalue\f", kCSpace, "value"},
      {"x", kSpace, "x"},
      {"{{x}}", "{}", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trim(c.in, c.set), c.trimmed) << '"' << c.in << '"';
  }
  // The trailing symbols border the letter ranges, so a range check off by one would alter them.
  EXPECT_EQ(Lower("Content-Type: A/Z @[`{"), "content-type: a/z @[`{");
  EXPECT_EQ(Upper("log.level_a-z @[`{"), "LOG.LEVEL_A-Z @[`{");
  EXPECT_EQ(Lower("\xC3\x84"), "\xC3\x84");
  EXPECT_EQ(Upper("\xC3\xA4"), "\xC3\xA4");
}

}  // namespace
}  // namespace marlit::util::text
