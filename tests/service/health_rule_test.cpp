// The rule that pauses a rollout, over figures made by hand: each test's threshold, its minimum,
// the sources it needs, and the one loud source it sets aside.

#include "service/health/health_rule.h"

#include <gtest/gtest.h>

namespace orvo::service {
namespace {

// Gives judge one release's figures per row, against a shared baseline, and checks both the
// decision and its wording. Neighbouring rows change a count or the sources so that a single
// condition fails, such as 4 failures in 60 updates against 10 in 40, where the rate is higher but
// the updates are too few.
TEST(HealthRuleTest, EachTestPausesPastItsThresholdAndOnlyWithEnoughFromEnoughSources) {
  const ReleaseFigures baseline{
      .version = "1.0", .sessions = 3000, .crashes = 15, .updates = 500, .updates_failed = 5};
  // Each pair is one source's total and its bad ones. Setting aside {20, 2} from 20 crashes in 500
  // sessions leaves 18 in 480, or 3.75%; setting aside {20, 20} leaves none.
  const HealthSources spread{
      .distinct = 25, .worst = {{"session", {20, 2}}, {"update", {4, 1}}, {"self-update", {5, 1}}}};
  struct Case {
    const char* name;
    ReleaseFigures current;
    HealthSources sources;
    bool pause;
    const char* says = "";
  } cases[] = {
      {"crashes at 4% against 0.5%",
       {.sessions = 500, .crashes = 20},
       spread,
       true,
       "crash-free sessions 96.00% of 500"},
      {"the same within three standard errors", {.sessions = 300, .crashes = 12}, spread, false},
      {"the same with too few sessions", {.sessions = 150, .crashes = 6}, spread, false},
      {"the same from too few sources", {.sessions = 500, .crashes = 20}, {.distinct = 19}, false},
      {"all its crashes from one source",
       {.sessions = 500, .crashes = 20},
       {.distinct = 25, .worst = {{"session", {20, 20}}}},
       false},
      {"1.5 points worse, however many sessions",
       {.sessions = 100000, .crashes = 2000},
       spread,
       false},
      {"6.7% of 60 updates fail",
       {.updates = 60, .updates_failed = 4},
       spread,
       true,
       "4 of 60 updates to it failed"},
      {"those failures from one source",
       {.updates = 60, .updates_failed = 4},
       {.distinct = 25, .worst = {{"update", {4, 4}}}},
       false},
      {"25% of 40 updates fail: too few", {.updates = 40, .updates_failed = 10}, spread, false},
      {"4% of 100 updates fail", {.updates = 100, .updates_failed = 4}, spread, false},
      {"3% of 100 self-updates roll back",
       {.self_updates = 100, .rollbacks = 3},
       spread,
       true,
       "3 of 100 self-updates to it rolled back"},
      {"2% of 100 self-updates roll back", {.self_updates = 100, .rollbacks = 2}, spread, false},
  };
  for (const auto& c : cases) {
    // The default HealthRule is under test too, so changing its thresholds or minimums can turn
    // rows over.
    const HealthVerdict v = judge(c.current, baseline, c.sources, HealthRule{});
    EXPECT_EQ(v.pause, c.pause) << c.name << ": " << v.reason;
    // Rows without a text hold "", which find locates at 0, so this passes for them.
    EXPECT_NE(v.reason.find(c.says), std::string::npos) << c.name << ": " << v.reason;
  }
}

}  // namespace
}  // namespace orvo::service
