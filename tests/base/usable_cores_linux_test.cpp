// The work threads of a check or an update follow the cores the launcher may run on, not the
// machine's: a launcher confined to fewer (a container, a taskset, a player's affinity tool)
// runs that many.

#include <gtest/gtest.h>
#include <sched.h>

#include "base/platform/process.h"

namespace orvo::platform {
namespace {

TEST(UsableCoresTest, FollowsTheAffinityOfTheProcess) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  }
  EXPECT_EQ(usableCores(), allowed.size());
  for (std::size_t count : {std::size_t{1}, std::size_t{2}}) {
    if (count > allowed.size()) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < count; ++i) CPU_SET(allowed[i], &some);
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(usableCores(), count);
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace
}  // namespace orvo::platform
