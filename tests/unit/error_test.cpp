// Error propagation: the TRY macros return the first failure, wrapped when
// asked, and hand values through untouched.
#include <gtest/gtest.h>

#include <memory>

#include "support/error.h"

namespace vesk {
namespace {

// The value is move-only, so it gets through the macros only if they move it out of the Result.
Result<std::unique_ptr<int>> make(int v) {
  if (v < 0) return Error("negative", EINVAL);
  return std::make_unique<int>(v);
}
Status check(int v) { return v == 0 ? Status(Error("zero")) : Status::Ok(); }

// Sets reached only once both values are made, so a caller can tell whether a failure came before
// that point.
Result<int> sum(int a, int b, int* reached) {
  VESK_TRY(check(a));
  VESK_TRY_ASSIGN(auto pa, make(a));
  VESK_TRY_ASSIGN(std::unique_ptr<int> pb, make(b));
  *reached = 1;
  VESK_TRY_WRAP(check(b), "checking b");
  return *pa + *pb;
}

TEST(Error, TryMacrosPropagate) {
  int reached = 0;
  auto ok = sum(2, 3, &reached);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);

  auto zero = sum(0, 3, &reached);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "zero");

  // The first call left this at 1. With b at -1, make(b) fails before the assignment, so it has to
  // stay 0.
  reached = 0;
  auto neg = sum(2, -1, &reached);
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().message(), "negative");
  EXPECT_EQ(neg.error().sys_errno(), EINVAL);
  EXPECT_EQ(reached, 0);

  Status wrapped = []() -> Status {
    VESK_TRY_WRAP(make(-1), "making");
    return {};
  }();
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error().message(), "making: negative");
  EXPECT_EQ(wrapped.error().sys_errno(), EINVAL);
}

}  // namespace
}  // namespace vesk
