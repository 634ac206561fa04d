#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/shell/bridge.h"
#include "client/shell/fake_shell.h"

namespace orvo::shell {
namespace {

using json = Bridge::Json;

TEST(BridgeTest, AnswersCallsWithResultOrErrorNeverBoth) {
  Bridge bridge;
  bridge.bind("App", "Echo", [](const json& args) -> Result<json> { return args; });
  bridge.bind("App", "Fails", [](const json&) -> Result<json> { return fail("Game is already running"); });
  bridge.bind("App", "Typed", [](const json& args) -> Result<json> { return args.at(0).get<int>() * 2; });

  struct Case {
    json call;
    json answer;
  } cases[] = {
      {{{"id", 1}, {"object", "App"}, {"method", "Echo"}, {"args", {"a", 2}}},
       {{"id", 1}, {"result", {"a", 2}}}},
      {{{"id", 2}, {"object", "App"}, {"method", "Fails"}, {"args", json::array()}},
       {{"id", 2}, {"error", "Game is already running"}}},
      {{{"id", 3}, {"object", "App"}, {"method", "Nope"}},
       {{"id", 3}, {"error", "unknown method App.Nope"}}},
      {{{"id", 4}, {"object", 5}, {"method", "Echo"}},
       {{"id", 4}, {"error", "malformed call: object and method must be strings"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.dump());
    EXPECT_EQ(bridge.invoke(c.call), c.answer);
  }
  json typed = bridge.invoke({{"id", 5}, {"object", "App"}, {"method", "Typed"}, {"args", {"x"}}});
  EXPECT_FALSE(typed.contains("result"));
  EXPECT_THAT(typed["error"].get<std::string>(), ::testing::StartsWith("bad arguments for App.Typed"));
}

TEST(BridgeTest, EventsOfACallReachThePageBeforeItsAnswerAndCallsRunSideBySide) {
  Bridge bridge;
  FakeShell shell;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<std::string> page;  // what the page receives, in order
  std::mutex page_mutex;
  bridge.bind("Updater", "DownloadAndUpdate", [&](const json&) -> Result<json> {
    for (const char* piece : {"a.pak", "\nDONE!\n"}) {
      std::lock_guard lock(page_mutex);
      page.push_back(std::string("event:") + piece);
    }
    return nullptr;
  });
  bridge.bind("App", "Block", [&](const json&) -> Result<json> {
    released.wait();
    return true;
  });
  std::promise<void> both;
  std::atomic<int> answered{0};
  auto reply = [&](json answer) {
    {
      std::lock_guard lock(page_mutex);
      page.push_back("answer:" + answer["id"].dump());
    }
    if (++answered == 2) both.set_value();
  };
  bridge.dispatch({{"id", 1}, {"object", "App"}, {"method", "Block"}}, reply);
  bridge.dispatch({{"id", 2}, {"object", "Updater"}, {"method", "DownloadAndUpdate"}}, reply);
  // The blocked call does not hold up the other one.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(page_mutex);
      if (page.size() == 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(page_mutex);
    EXPECT_THAT(page, ::testing::ElementsAre("event:a.pak", "event:\nDONE!\n", "answer:2"));
  }
  release.set_value();
  ASSERT_EQ(both.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(bridge.waitIdle(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace orvo::shell
