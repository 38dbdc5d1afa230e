// The loop that brings a tunnel or a joined share back after a loss, driven by a scripted list of
// answers instead of a relay.
#include "tunnel/reconnect.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/runtime.h"

namespace vardune::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Announced {
  std::optional<std::string> error;
  std::uint64_t secs;
  bool operator==(const Announced&) const = default;
};

struct Script {
  std::deque<Result<int>> answers;  // one per try, in order
  std::vector<Announced> announced;
  int tries = 0;
};

Retry<int> scripted(Script& script, std::function<bool(const Error&)> final) {
  return Retry<int>{
      .attempt = [&script]() -> asio::awaitable<Result<int>> {
        ++script.tries;
        Result<int> next = std::move(script.answers.front());
        script.answers.pop_front();
        co_return next;
      },
      .announce = [&script](std::optional<std::string> error,
                            std::uint64_t secs) { script.announced.push_back({std::move(error), secs}); },
      .final = std::move(final),
      .unit = 1ms};
}

bool never(const Error&) { return false; }

TEST(ReconnectTest, WaitsDoubleWithEachFailureAndTheFirstSuccessEndsThem) {
  Runtime rt(1);
  auto [stop_tx, stop] = signals::stop_signal();
  Script script;
  script.answers.push_back(Error("Could not connect", Error("Connection refused")));
  script.answers.push_back(Error::from_server("Try later", "unavailable"));
  script.answers.push_back(7);
  Backoff backoff;
  auto again = rt.block_on(reconnect(scripted(script, never), backoff, stop));
  ASSERT_TRUE(again && again->ok());
  EXPECT_EQ(**again, 7);
  EXPECT_EQ(script.announced, (std::vector<Announced>{{std::nullopt, 1}, {"Could not connect", 2},
                                                      {"Try later (unavailable)", 4}}))
      << "each announcement carries the failure before it, without its causes";
  EXPECT_EQ(backoff.secs(), 1u) << "a success starts the next loss at 1 s again";
}

// Only the server's code decides: context added on the way up keeps it, and text that merely
// looks like a code is retried.
TEST(ReconnectTest, AFinalCodeEndsTheRetriesWithItsOutermostSentence) {
  Runtime rt(1);
  auto [stop_tx, stop] = signals::stop_signal();
  Script script;
  script.answers.push_back(Error("Proxy said (unauthorized)"));
  script.answers.push_back(Error::from_server("Bad token", "unauthorized").context("Could not register"));
  Backoff backoff;
  auto final = [](const Error& e) { return e.server_code() == "unauthorized"; };
  auto again = rt.block_on(reconnect(scripted(script, final), backoff, stop));
  ASSERT_TRUE(again);
  ASSERT_FALSE(again->ok());
  EXPECT_EQ(again->error().to_string(), "Could not register");
  EXPECT_EQ(again->error().server_code(), "unauthorized");
  EXPECT_EQ(script.tries, 2);
}

TEST(ReconnectTest, TheStopSignalEndsAWaitAndTriesNothing) {
  Runtime rt(1);
  auto [stop_tx, stop] = signals::stop_signal();
  Script script;
  Backoff backoff;
  for (int i = 0; i < 4; ++i) backoff.failed();  // a 16 s wait, cut short by the stop
  stop_tx.set();
  auto again = rt.block_on(reconnect(scripted(script, never), backoff, stop));
  EXPECT_FALSE(again);
  EXPECT_EQ(script.tries, 0);
  EXPECT_EQ(script.announced, (std::vector<Announced>{{std::nullopt, 16}}));
}

}  // namespace
}  // namespace vardune::tunnel
