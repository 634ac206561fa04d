// A compressed form's description as the service lists it: the frames' byte counts are taken only
// as the whole numbers they must be.

#include "models/packed_form.h"

#include <gtest/gtest.h>

namespace orvo::models {
namespace {

TEST(PackedFormTest, FrameCountsAreWholeNumbersOfThirtyTwoBits) {
  const std::string object(64, 'a');
  struct Case {
    const char* frames;
    bool taken;
  } cases[] = {
      {"[[5000, 65536], [100, 100]]", true},
      {"[[4294967295, 4294967295]]", true},
      // Found by fuzzing: a fraction far past 32 bits was cast, which is undefined.
      {"[[6.5e124, 100]]", false},
      {"[[0.5, 100]]", false},
      {"[[-1, 100]]", false},
      // Not cut down to a small count that would then pass the form's checks.
      {"[[4294967296, 100]]", false},
      {"[[100, \"100\"]]", false},
      {"[[100]]", false},
  };
  for (const auto& c : cases) {
    auto form = parsePackedForm(std::string("{\"object\": \"") + object +
                                "\", \"frames\": " + c.frames + "}");
    EXPECT_EQ(form.has_value(), c.taken) << c.frames;
    if (!c.taken && !form) {
      EXPECT_NE(form.error().text().find("unreadable compressed form"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace orvo::models
