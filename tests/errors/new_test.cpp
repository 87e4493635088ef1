#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "errors/error.h"

namespace marlit::errors {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Kept out of line so its frame shows in the recorded stack.
[[gnu::noinline]] Error MakeInNamedFrame(std::string text) { return New(std::move(text)); }

TEST(New, TextUnchangedAndStackRecorded) {
  Error e = MakeInNamedFrame("status 500: {\"msg\":\"100% {}\"}");
  EXPECT_EQ(e.message(), "status 500: {\"msg\":\"100% {}\"}");
  EXPECT_EQ(e.code(), Code::kUnknown);
  ASSERT_TRUE(e.HasStack());
  std::string detailed = e.Detailed();
  EXPECT_THAT(detailed, StartsWith(e.message() + "\n"));
  EXPECT_THAT(detailed, HasSubstr("MakeInNamedFrame"));
  // A plain error has no stack: its detailed form is the text alone.
  EXPECT_EQ(Error("plain").Detailed(), "plain");
  EXPECT_FALSE(Error("plain").HasStack());
}

}  // namespace
}  // namespace marlit::errors
