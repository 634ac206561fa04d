// Health reports as the launcher writes them and the service reads them.

#include "models/health_event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvo::models {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Compares member by member, so a member added to HealthEvent has to be added here as well, or the
// round trips below won't notice that it gets lost.
bool same(const HealthEvent& a, const HealthEvent& b) {
  return a.kind == b.kind && a.target == b.target && a.version == b.version && a.from == b.from &&
         a.channel == b.channel && a.outcome == b.outcome && a.step == b.step &&
         a.error_class == b.error_class && a.signal == b.signal && a.bytes == b.bytes &&
         a.seconds == b.seconds;
}

// Every kind comes back from its text as it went, each with only the members it has.
TEST(HealthEventTest, EachKindReadsBackAsWrittenWithOnlyItsMembers) {
  // Members not named here keep their defaults and have to come back as those defaults. Between
  // them the events cover a failed and a successful update, two sessions ended by different
  // signals, and a self-update.
  const std::vector<HealthEvent> events = {
      {.kind = HealthKind::Update,
       .target = "tolvenar",
       .version = "2.0.0",
       .from = "1.9.0",
       .channel = "live",
       .outcome = "failed",
       .step = "write",
       .error_class = "disk-full",
       .bytes = 123456789,
       .seconds = 12.5},
      {.kind = HealthKind::Update,
       .target = "tolvenar",
       .version = "2.0.0",
       .channel = "beta",
       .outcome = "ok",
       .bytes = 1,
       .seconds = 0.25},
      {.kind = HealthKind::Session,
       .target = "tolvenar",
       .version = "2.0.0",
       .channel = "live",
       .outcome = "crash",
       .signal = "0xC0000005",
       .seconds = 120},
      {.kind = HealthKind::Session,
       .target = "tolvenar",
       .version = "2.0.0",
       .channel = "live",
       .outcome = "killed",
       .signal = "SIGKILL",
       .seconds = 3},
      {.kind = HealthKind::SelfUpdate,
       .target = "orvo-updater-client",
       .version = "0.2.0",
       .from = "0.1.0",
       .channel = "live",
       .outcome = "rolled-back"},
  };
  const std::string text = healthReportText(events);
  // A zero count is left out of the text rather than written, and the reader has to restore it as
  // zero.
  EXPECT_THAT(text, Not(HasSubstr("\"bytes\":0"))) << "a session has no bytes";
  auto read = readHealthReport(text);
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_TRUE(same((*read)[i], events[i])) << i << ": " << healthEventText((*read)[i]);
    // The same event also goes through the pair of functions for a single event, which must agree
    // with the report's.
    auto one = readHealthEvent(healthEventText(events[i]));
    ASSERT_TRUE(one) << one.error().text();
    EXPECT_TRUE(same(*one, events[i])) << i;
  }
}

// The limits are the reader's: healthReportText writes 1001 events or none without complaint, and
// readHealthReport refuses them. A thousand events pass only while each takes about 262 bytes or
// less, since 256 KiB is 262,144 bytes.
TEST(HealthEventTest, AReportIsOneToAThousandEventsInAQuarterMebibyte) {
  const HealthEvent e{
      .kind = HealthKind::Session, .target = "tolvenar", .version = "1", .outcome = "clean"};
  struct Case {
    std::string text;
    std::string says;  // empty: read
  } cases[] = {
      {healthReportText(std::vector<HealthEvent>(1000, e)), ""},
      {healthReportText(std::vector<HealthEvent>(1001, e)), "1 to 1000 events"},
      {healthReportText({}), "1 to 1000 events"},
      {R"({"events": [], "id": "x"})", "and nothing else"},
      {R"([1])", "a JSON object"},
      {"{\"events\": [" + std::string(300 * 1024, ' ') + "]}", "at most 256 KiB"},
      {std::string(100, '[') + std::string(100, ']'), "refused"},
  };
  // The padded report is valid JSON apart from its size, so its case shows that length alone is
  // enough to refuse. The hundred nested brackets are well within the size and have to be refused
  // for another reason.
  for (const auto& c : cases) {
    auto r = readHealthReport(c.text);
    if (c.says.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      // Stops before error() is asked of a report that was read after all; the message shows only
      // the start, as some of these texts are very long.
      ASSERT_FALSE(r) << c.text.substr(0, 80);
      EXPECT_THAT(r.error().text(), HasSubstr(c.says));
    }
  }
}

}  // namespace
}  // namespace orvo::models
