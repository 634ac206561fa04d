// A publish request as the service reads it: each number is taken only as the whole number it
// must be, and what is not one is refused as unreadable, never cast.

#include "service/routes/push_request.h"

#include <gtest/gtest.h>

namespace orvo::service {
namespace {

TEST(PushRequestTest, NumbersAndModesAreTakenOnlyAsWholeNumbers) {
  const std::string hash(64, 'a');
  const auto body = [&](const std::string& release, const std::string& file) {
    return R"({"target": "tolvenar", "version": "1.1")" + release +
           R"(, "files": [{"path": "a.pak", "hash": ")" + hash + "\"" + file + "}]}";
  };
  struct Case {
    const char* name;
    std::string body;
    bool taken;
    int percent = 100;
    std::uint32_t mode = 0644;
  } cases[] = {
      {"a plain release", body("", R"(, "size": 10)"), true},
      {"a rollout and a mode", body(R"(, "percent": 25)", R"(, "size": 10, "permissions": "755")"),
       true, 25, 0755},
      // Found by fuzzing: a fraction far out of range was cast to an int, which is undefined.
      {"a percent past any int", body(R"(, "percent": 2.9e20)", R"(, "size": 10)"), false},
      {"a fractional percent", body(R"(, "percent": 12.5)", R"(, "size": 10)"), false},
      {"a percent past 32 bits", body(R"(, "percent": 4294967321)", R"(, "size": 10)"), false},
      {"a size past 64 bits", body("", R"(, "size": 1e300)"), false},
      {"a fractional size", body("", R"(, "size": 10.5)"), false},
      {"a negative mode", body("", R"(, "size": 10, "permissions": "-1")"), false},
      {"a mode of other digits", body("", R"(, "size": 10, "permissions": "0x1ff")"), false},
      {"no size", body("", ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = readPushBody(c.body);
    ASSERT_TRUE(doc.has_value()) << doc.error().text();
    auto release = pushedRelease(*doc);
    ASSERT_EQ(release.has_value(), c.taken) << (release ? "" : release.error().text());
    if (!release) {
      EXPECT_TRUE(is(release.error(), ErrorKind::Invalid));
      EXPECT_NE(release.error().text().find("the release is not readable"), std::string::npos);
      continue;
    }
    EXPECT_EQ(release->percent, c.percent);
    EXPECT_EQ(release->files.at(0).mode, c.mode);
    EXPECT_EQ(release->files.at(0).size, 10);
  }
}

}  // namespace
}  // namespace orvo::service
