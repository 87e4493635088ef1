#include "init/zeebe/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace marlit::init::zeebe {
namespace {

using std::chrono::milliseconds;

std::vector<long> Delays(ExponentialBackoff& backoff, int n) {
  std::vector<long> out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<long>(backoff.NextDelay().count()));
  return out;
}

struct JitterCase {
  const char* name;
  double random;
  std::vector<long> expected;
};

void PrintTo(const JitterCase& c, std::ostream* os) { *os << c.name; }

class BackoffJitterTest : public ::testing::TestWithParam<JitterCase> {};

TEST_P(BackoffJitterTest, GrowsBy1Point6UpToFiveSecondsWithTenPercentJitter) {
  const auto& c = GetParam();
  ExponentialBackoff backoff({}, [&] { return c.random; });
  EXPECT_EQ(Delays(backoff, 13), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Random, BackoffJitterTest,
    ::testing::Values(
        // 0.5 is the middle of [0, 1): no jitter.
        JitterCase{
            "middle", 0.5, {50, 80, 128, 205, 328, 524, 839, 1342, 2147, 3436, 5000, 5000, 5000}},
        // 0 moves every delay 10 % down.
        JitterCase{
            "low", 0.0, {45, 72, 115, 184, 295, 472, 755, 1208, 1933, 3092, 4500, 4500, 4500}},
        // Just below 1 moves every delay almost 10 % up.
        JitterCase{"high",
                   0.999999,
                   {55, 88, 141, 225, 360, 577, 923, 1476, 2362, 3780, 5500, 5500, 5500}}));

TEST(BackoffTest, ResetStartsOverFromTheInitialDelay) {
  ExponentialBackoff backoff({}, [] { return 0.5; });
  Delays(backoff, 6);
  backoff.Reset();
  EXPECT_EQ(Delays(backoff, 3), (std::vector<long>{50, 80, 128}));
}

TEST(BackoffTest, FollowsItsOptions) {
  ExponentialBackoff backoff(
      {.initial = milliseconds(10), .multiplier = 2.0, .max = milliseconds(35), .jitter = 0.0},
      [] { return 0.9; });
  EXPECT_EQ(Delays(backoff, 5), (std::vector<long>{10, 20, 35, 35, 35}));
}

TEST(BackoffTest, DefaultRandomStaysWithinTheJitterBand) {
  ExponentialBackoff backoff;
  for (int i = 0; i < 200; ++i) {
    const auto d = backoff.NextDelay().count();
    EXPECT_GE(d, 45);
    EXPECT_LE(d, 5500);
  }
  backoff.Reset();
  const auto first = backoff.NextDelay().count();
  EXPECT_GE(first, 45);
  EXPECT_LE(first, 55);
}

}  // namespace
}  // namespace marlit::init::zeebe
