/*
 * Gives readJson small limits and texts within them, past them or malformed, and checks that a
 * refusal carries its reason and the Invalid kind.
 */
#include "base/json_read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(JsonReadTest, TextsPastALimitAreRefusedBeforeTheyAreParsed) {
  // The 200 opening brackets below are exactly at the byte limit, so that text has to be refused
  // for its depth and not for its length.
  const JsonLimits small{.depth = 4, .members = 3, .values = 20, .bytes = 200};
  struct Case {
    const char* name;
    std::string text;
    const char* refusal;  // empty: read
  } cases[] = {
      {"within every limit", R"({"a": [1, {"b": "[[[[[[{{{{"}], "c": null})", ""},
      {"nested past the depth", "[[[[[1]]]]]", "JSON nested deeper than 4 levels"},
      {"nested without end", std::string(200, '['), "JSON nested deeper than 4 levels"},
      {"an object of too many keys", R"({"a": 1, "b": 2, "c": 3, "d": 4})", "more than 3 keys"},
      {"too many values", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21]",
       "more than 20 values"},
      {"too long", "\"" + std::string(300, 'x') + "\"", "more than 200 bytes"},
      {"not JSON", "{\"a\": }", "not JSON"},
      {"two documents", "{} {}", "not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = readJson(c.text, small);
    if (*c.refusal == '\0') {
      ASSERT_TRUE(j) << j.error().text();
      // The brackets inside this string are text, not nesting: counted as levels, they would take
      // the accepted document past the depth of 4.
      EXPECT_EQ((*j)["a"][1]["b"], "[[[[[[{{{{");
    } else {
      ASSERT_FALSE(j);
      EXPECT_THAT(j.error().text(), ::testing::HasSubstr(c.refusal));
      EXPECT_TRUE(is(j.error(), ErrorKind::Invalid));
    }
  }
}

}  // namespace
}  // namespace orvo
