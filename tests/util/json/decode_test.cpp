// The fast decoder against the SAX decoder: whatever the fast one accepts, it must build exactly
// as the SAX one does (number literals and the sign of zero included); whatever it declines goes
// to the SAX path, so a decline is never wrong, only slower.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "util/json/internal.h"
#include "util/json/json.h"

namespace marlit::util::json {
namespace {

// Empty when `a` and `b` are the same in every detail, else where they differ.
std::string Difference(const Value& a, const Value& b, const std::string& at = "$") {
  if (a.kind() != b.kind()) return at + ": kinds differ";
  switch (a.kind()) {
    case Kind::kNumber: {
      const Number& x = a.as_number();
      const Number& y = b.as_number();
      if (std::memcmp(&x.value, &y.value, sizeof x.value) != 0) return at + ": values differ";
      if (x.literal != y.literal) return at + ": literals '" + x.literal + "' '" + y.literal + "'";
      return "";
    }
    case Kind::kArray: {
      if (a.as_array().size() != b.as_array().size()) return at + ": lengths differ";
      for (std::size_t i = 0; i < a.as_array().size(); ++i) {
        auto d = Difference(a.as_array()[i], b.as_array()[i], at + "[" + std::to_string(i) + "]");
        if (!d.empty()) return d;
      }
      return "";
    }
    case Kind::kObject: {
      if (a.as_object().size() != b.as_object().size()) return at + ": sizes differ";
      auto i = a.as_object().begin();
      for (const auto& [key, value] : b.as_object()) {
        if (i->first != key) return at + ": keys '" + i->first + "' '" + key + "'";
        auto d = Difference(i->second, value, at + "." + key);
        if (!d.empty()) return d;
        ++i;
      }
      return "";
    }
    default:
      return a == b ? "" : at + ": differ";
  }
}

TEST(FastParseTest, BuildsWhatTheSaxPathBuilds) {
  const std::string cases[] = {
      "0",
      "-0",
      "-0.0",
      "0e5",
      "12",
      "-12",
      "9007199254740992",
      "9007199254740993",
      "-9007199254740993",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "123456789012345678901234567890",
      "1.5",
      "0.1000",
      "1e2",
      "1E+2",
      "-2.5e-3",
      "5e-324",
      "1.7976931348623157e308",
      "true",
      "false",
      "null",
      R"("")",
      R"("plain")",
      R"("esc \" \\ \/ \b \f \n \r \t")",
      R"("\u0000\u001f\u007f\u00e9\u4e2d\uFFFF")",
      R"("\ud83d\ude00 and \uD83D\uDE00")",
      "\"中文 é 😀 \xf4\x8f\xbf\xbf\"",
      "[]",
      "{}",
      " \t\r\n[ 1 , \"a\" , { } , [ ] , null ] \n",
      R"({"b":1,"a":{"c":[1,{"d":null}]},"b":2})",
      R"({"":0,"a":{},"a":[1]})",
      R"({"id":"dev-001","model":{"id":"m-sensor"},"custom":{"note":"x","temperature":21.5}})",
      std::string(1000, '[') + std::string(1000, ']'),
  };
  for (const auto& text : cases) {
    EXPECT_TRUE(internal::FastCheck(text)) << text;
    EXPECT_TRUE(Check(text).ok()) << text;
    Value fast;
    ASSERT_TRUE(internal::FastParse(text, &fast)) << text;
    Value sax;
    ASSERT_TRUE(internal::SaxParse(text, &sax).ok()) << text;
    EXPECT_EQ(Difference(fast, sax), "") << text;
  }
}

TEST(FastParseTest, DeclinesWhatItDoesNotBuildTheSameWay) {
  const std::string cases[] = {
      "",
      "  ",
      "\xEF\xBB\xBF{}",  // a byte order mark, which the SAX path skips
      "01",
      "-",
      "1.",
      ".5",
      "1e",
      "+1",
      "1e400",
      "-1e400",
      "NaN",
      "tru",
      "truex",
      "nul",
      "[1,]",
      "[1 2]",
      "{\"a\"}",
      "{\"a\":1,}",
      "{a:1}",
      "{\"a\":1} x",
      "[1]]",
      "\"open",
      "\"\x01\"",
      R"("\x")",
      R"("\u12")",
      R"("\ud800")",
      R"("\udc00")",
      R"("\ud800\u0041")",
      "\"a\xff\"",
      "\"\xe2\x82\"",
      "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"",
      "'a'",
      std::string(1001, '[') + std::string(1001, ']'),
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(internal::FastCheck(text)) << text;
    // Left to the decoder that words the errors: the verdict is the decoder's.
    Value decoded;
    auto decoding = Unmarshal(text, &decoded);
    auto checking = Check(text);
    EXPECT_EQ(checking.ok(), decoding.ok()) << text;
    if (!decoding.ok() && !checking.ok()) {
      EXPECT_EQ(checking.error().message(), decoding.error().message()) << text;
    }
    Value out("untouched");
    EXPECT_FALSE(internal::FastParse(text, &out)) << text;
    EXPECT_EQ(out, Value("untouched")) << text;
  }
}

// Random edits of valid documents: every input the fast decoder takes, the SAX one takes alike.
TEST(FastParseTest, EditedDocumentsAgreeWithTheSaxPath) {
  const std::string seeds[] = {
      R"({"a":[1,-2.5e3,"x\u00e9\"y",true,null,{"b":{}}],"c":"中","d":18446744073709551616})",
      R"([0,-0,1e2,"\ud83d\ude00",[[]],{"k":false,"k":"v"}])",
  };
  const char alphabet[] = "{}[]\",:0123456789-+.eEtrufalsn \\u/\xe4\xb8\xad\xff";
  std::mt19937 rng(20261216);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[round % 2];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % (text.size() + 1);
      const char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0:
          text.insert(at, 1, c);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
          break;
      }
    }
    Value fast;
    const bool taken = internal::FastParse(text, &fast);
    ASSERT_EQ(internal::FastCheck(text), taken) << text;
    if (!taken) continue;
    ++accepted;
    Value sax;
    ASSERT_TRUE(internal::SaxParse(text, &sax).ok()) << text;
    ASSERT_EQ(Difference(fast, sax), "") << text;
  }
  // Enough edits keep the documents valid for the comparison to mean something.
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace marlit::util::json
