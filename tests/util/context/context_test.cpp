/*
 * Builds short chains of contexts from the background root and checks what a derived context takes
 * from the one above it: the earliest deadline, a cancellation and the stored values. Expiry and
 * cancellation are also checked in the other direction, since neither may reach a parent or the
 * root.
 */
#include "util/context/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace marlit::util {
namespace {

using namespace std::chrono_literals;

TEST(Context, DeadlineIsEarliestOfChainAndExpires) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.deadline());
  EXPECT_FALSE(bg.Err());
  auto far = bg.WithTimeout(1h);
  // A negative timeout puts the deadline in the past, so the context has expired at creation and
  // the test needs no sleep.
  auto near = far.WithTimeout(-1ms);
  ASSERT_TRUE(near.Err());
  EXPECT_EQ(near.Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(near.Err()->Is(errors::Code::kDeadlineExceeded));
  // A later deadline under an earlier one keeps the earlier.
  auto still_near = near.WithTimeout(1h);
  EXPECT_EQ(still_near.deadline(), near.deadline());
  EXPECT_FALSE(far.Err());
  // The deadline is already past, yet the remaining time stops at zero and doesn't go negative.
  EXPECT_EQ(*near.Remaining(), Context::Clock::duration::zero());
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto child = ctx.WithValue("k", "v");
  EXPECT_FALSE(child.Done());
  // The thread runs its own copy of the cancel function, and the join orders the cancellation
  // before the checks below.
  std::thread t(cancel);
  t.join();
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err()->message(), "context canceled");
  EXPECT_FALSE(Context::Background().Done());
  cancel();  // idempotent
}

TEST(Context, ValuesShadowAndKeepTheirType) {
  auto ctx = Context::Background().WithValue("tag", "a").WithValue("tag", "b");
  ASSERT_NE(ctx.Value("tag"), nullptr);
  EXPECT_EQ(*ctx.Value("tag"), "b");
  EXPECT_EQ(ctx.Value("other"), nullptr);
  auto with_err = ctx.WithError("stack", errors::Error("boom"));
  ASSERT_NE(with_err.ErrorValue("stack"), nullptr);
  EXPECT_EQ(with_err.ErrorValue("stack")->message(), "boom");
  // A text under the key hides nothing of another type: an error key holding text is absent.
  EXPECT_EQ(with_err.WithValue("stack", "x").ErrorValue("stack"), nullptr);
  EXPECT_EQ(*with_err.WithTimeout(1h).Value("tag"), "b");
}

}  // namespace
}  // namespace marlit::util
