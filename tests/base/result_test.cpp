/*
 * Checks that wrapping an error keeps its kind and its causes, and that a Result holds either a
 * value or an error.
 */
#include <gtest/gtest.h>

#include "base/result.h"

namespace orvo {
namespace {

TEST(ErrorTest, WrapPrefixesTextAndKeepsTheCauseChain) {
  Error root("connection refused", ErrorKind::Network);
  Error wrapped = wrap("failed to send request: ", root);
  Error outer = wrap("check failed: ", wrapped);

  EXPECT_EQ(outer.text(), "check failed: failed to send request: connection refused");
  // Stops the test before a null cause is dereferenced.
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "failed to send request: connection refused");
  ASSERT_NE(outer.cause()->cause(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->text(), "connection refused");
  // Neither wrap call names a kind, so Network must come from the innermost error.
  EXPECT_TRUE(is(outer, ErrorKind::Network));
  EXPECT_FALSE(is(outer, ErrorKind::NotFound));
  EXPECT_EQ(Error("plain").cause(), nullptr);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  // Both returns convert implicitly to Result<int>: 4 gives 2, while 3 leaves a remainder and
  // fails.
  auto half = [](int v) -> Result<int> {
    if (v % 2) return fail("odd", ErrorKind::Invalid);
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().text(), "odd");
  EXPECT_TRUE(is(half(3).error(), ErrorKind::Invalid));
}

}  // namespace
}  // namespace orvo
