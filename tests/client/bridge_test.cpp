/*
 * Checks the bridge by which a page calls launcher methods, first by invoking it directly and then
 * over a real WebSocket to a running browser shell. A call carries an id, an object, a method and
 * arguments; its answer repeats the id with a result or an error, while an event has a name and
 * payload but no id. In the socket tests the shell runs on its own thread and passes its address
 * to the test through a promise, from which the page connection works out host, origin and path.
 * Each of them ends in the same order: close the page, quit the shell, join the thread, wait for
 * the bridge to be idle.
 */
#include <future>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/shell/bridge.h"
#include "client/shell/browser_shell.h"
#include "tests/support/deadline.h"

namespace orvo::shell {
namespace {

using json = Bridge::Json;
using tcp = boost::asio::ip::tcp;
namespace websocket = boost::beast::websocket;

TEST(BridgeTest, AnswersCallsWithResultOrErrorNeverBoth) {
  Bridge bridge;
  bridge.bind("App", "Echo", [](const json& args) -> Result<json> { return args; });
  bridge.bind("App", "Fails", [](const json&) -> Result<json> { return fail("Game is already running"); });
  // Throws on a missing or non-numeric first argument; the bridge has to turn that exception into
  // an error answer.
  bridge.bind("App", "Typed", [](const json& args) -> Result<json> { return args.at(0).get<int>() * 2; });

  struct Case {
    // In this JSON library, braces make an object only if each element is a pair that starts with
    // a string. So {"a", 2} is an array of two arguments, while the call around it is an object.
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
  // The text "x" cannot be read as an int. Only the start of the error is compared, because the
  // rest is the JSON library's own wording.
  json typed = bridge.invoke({{"id", 5}, {"object", "App"}, {"method", "Typed"}, {"args", {"x"}}});
  EXPECT_FALSE(typed.contains("result"));
  EXPECT_THAT(typed["error"].get<std::string>(), ::testing::StartsWith("bad arguments for App.Typed"));
}

// The page's end of the browser shell's bridge: a WebSocket from the page's own origin. Every read
// has a deadline, so a frame that never comes fails the test instead of hanging it.
class PageConnection {
 public:
  explicit PageConnection(const std::string& address) {
    // http://127.0.0.1:PORT/SECRET/index.html
    const auto host_start = address.find("//") + 2;
    const auto path_start = address.find('/', host_start);
    const std::string host = address.substr(host_start, path_start - host_start);
    const std::string secret_path = address.substr(path_start, address.rfind('/') - path_start);
    const auto colon = host.rfind(':');
    tcp::resolver resolver(m_ioc);
    boost::asio::connect(m_ws.next_layer(), resolver.resolve(host.substr(0, colon), host.substr(colon + 1)));
    // Must be set before the handshake, because the decorator adds the Origin header to the
    // upgrade request itself.
    m_ws.set_option(websocket::stream_base::decorator(
        [host](websocket::request_type& req) { req.set(boost::beast::http::field::origin, "http://" + host); }));
    m_ws.handshake(host, secret_path + "/bridge");
  }

  void send(const json& message) { m_ws.write(boost::asio::buffer(message.dump())); }
  // Sends the text as it is, which allows frames that no JSON value could produce, such as a
  // cut-off object.
  void sendText(const std::string& text) { m_ws.write(boost::asio::buffer(text)); }

  // The next frame, or a discarded value after ten seconds without one.
  json next() {
    boost::beast::flat_buffer buffer;
    // At the deadline the last function closes the socket, which ends the pending read. The
    // connection cannot be used after that.
    const auto ec = test::runWithin(
        m_ioc, std::chrono::seconds(10), [&](auto done) { m_ws.async_read(buffer, done); },
        [&] { m_ws.next_layer().close(); });
    if (ec) {
      ADD_FAILURE() << (ec == boost::asio::error::timed_out ? "no frame within ten seconds" : ec.message());
      // A discarded value equals no expected frame, so the caller's comparison fails as well.
      return json(json::value_t::discarded);
    }
    return json::parse(boost::beast::buffers_to_string(buffer.data()));
  }

 private:
  // Declared before the socket, which uses it when built and must be destroyed before it.
  boost::asio::io_context m_ioc;
  websocket::stream<tcp::socket> m_ws{m_ioc};
};

// In the browser shell, the frames a call's events travel in reach the page before the call's
// answer, and a call that waits does not hold up the others.
TEST(BridgeTest, EventsOfACallReachThePageBeforeItsAnswerAndCallsRunSideBySide) {
  Bridge bridge;
  std::promise<std::string> listening;
  auto shell = BrowserShell::create({.on_listening = [&](const std::string& a) { listening.set_value(a); }});
  std::promise<void> release;
  auto released = release.get_future().share();
  bridge.bind("Updater", "DownloadAndUpdate", [&](const json&) -> Result<json> {
    // The events are sent from inside the call, so both are on their way before the method has
    // returned a result.
    for (const char* piece : {"a.pak", "\nDONE!\n"}) shell->EmitEvent("updateProgress", piece);
    return nullptr;
  });
  // Holds its call open until the test releases it, standing in for a slow method.
  bridge.bind("App", "Block", [&](const json&) -> Result<json> {
    released.wait();
    return true;
  });
  WindowOptions options{.title = "Orvo Updater Client", .bridge = &bridge};
  // Running the shell blocks until it is told to quit, so it needs a thread of its own.
  std::thread runner([&] { EXPECT_TRUE(shell->run(options)); });
  auto address = listening.get_future();
  ASSERT_EQ(address.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  {
    PageConnection page(address.get());
    // The blocking call goes first on purpose: if calls ran one after another, the second would
    // produce no frame until the release, and the reads below would time out.
    page.send({{"id", 1}, {"object", "App"}, {"method", "Block"}});
    page.send({{"id", 2}, {"object", "Updater"}, {"method", "DownloadAndUpdate"}});
    std::vector<json> frames;
    for (int i = 0; i < 3; ++i) frames.push_back(page.next());
    EXPECT_THAT(frames, ::testing::ElementsAre(json{{"event", "updateProgress"}, {"payload", "a.pak"}},
                                               json{{"event", "updateProgress"}, {"payload", "\nDONE!\n"}},
                                               json{{"id", 2}, {"result", nullptr}}));
    // Only now may the first call finish. Its answer comes last although it was sent first, so a
    // page has to match answers by id and not by order.
    release.set_value();
    EXPECT_EQ(page.next(), (json{{"id", 1}, {"result", true}}));
  }
  shell->Quit();
  // The runner uses the options, bridge and shell by reference, so it must have ended before they
  // go out of scope.
  runner.join();
  EXPECT_TRUE(bridge.waitIdle(std::chrono::seconds(5)));
}

// What a hostile page may send over the bridge: each is answered with an error, none crashes the
// launcher or holds up its thread, and a good call right after is answered as usual.
TEST(BridgeTest, HostileMessagesAreAnsweredWithAnErrorAndHoldNothingUp) {
  Bridge bridge;
  std::promise<std::string> listening;
  auto shell = BrowserShell::create({.on_listening = [&](const std::string& a) { listening.set_value(a); }});
  bridge.bind("App", "Echo", [](const json& args) -> Result<json> { return args; });
  WindowOptions options{.title = "Orvo Updater Client", .bridge = &bridge};
  std::thread runner([&] { EXPECT_TRUE(shell->run(options)); });
  auto address = listening.get_future();
  ASSERT_EQ(address.wait_for(std::chrono::seconds(30)), std::future_status::ready);

  // Builds one argument object with the keys k0 to k59999, each but the first preceded by a comma.
  // It is valid JSON and shallow, so only the limit on the number of keys can refuse it.
  std::string wide = R"({"id":7,"object":"App","method":"Echo","args":[{)";
  for (int i = 0; i < 60000; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  wide += "}]}";
  struct Case {
    const char* name;
    std::string text;
    const char* why;
  } cases[] = {
      {"100,000 nested arrays", std::string(100000, '['), "nested deeper than 32 levels"},
      {"an object of 60,000 keys", wide, "more than 256 keys"},
      {"not JSON", "{\"id\": 1, \"object\": ", "not a JSON object"},
      {"a call without an id", R"({"object":"App","method":"Echo"})", "a call needs an id"},
  };
  {
    PageConnection page(address.get());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto started = std::chrono::steady_clock::now();
      page.sendText(c.text);
      const json answer = page.next();
      // Holds for an answer whose id is null or absent. The wide call does carry id 7, but it is
      // refused without that id being repeated.
      EXPECT_EQ(answer.value("id", json()), json());
      EXPECT_THAT(answer.value("error", ""), ::testing::HasSubstr(c.why));
      // Refusing must also be quick; an answer that is right but takes two seconds or more fails.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
      // Sent over the same connection, so a refusal that closed the socket or left the reader in a
      // bad state would show here.
      page.send({{"id", 1}, {"object", "App"}, {"method", "Echo"}, {"args", {"still here"}}});
      EXPECT_EQ(page.next(), (json{{"id", 1}, {"result", {"still here"}}}));
    }
  }
  shell->Quit();
  runner.join();
  EXPECT_TRUE(bridge.waitIdle(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace orvo::shell
