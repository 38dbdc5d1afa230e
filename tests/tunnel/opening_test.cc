// The gate in front of opening relay connections: never more inside than its limit, first come
// first served, a waiter that gives up leaves nothing behind, and a registration's own deadline
// runs only once it is its turn.
#include "tunnel/opening.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "base/sleep.h"
#include "base/task.h"
#include "support/end_a_wait.h"
#include "support/eventually.h"
#include "support/fake_relay.h"
#include "tunnel/register.h"

namespace vardune::tunnel {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

using testing::eventually;

struct Crowd {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
};

asio::awaitable<void> pass_through(OpeningGate& gate, Crowd& crowd) {
  OpeningGate::Turn turn = (co_await gate.enter()).value();
  const int now = ++crowd.inside;
  int most = crowd.most.load();
  while (now > most && !crowd.most.compare_exchange_weak(most, now)) {
  }
  // Inside for a while, so that the others pile up at the gate.
  co_await sleep_for(2ms);
  --crowd.inside;
  turn.leave();
  ++crowd.done;
}

TEST(OpeningGateTest, NeverMoreInsideThanTheLimit) {
  for (std::size_t limit : {1u, 3u, 8u}) {
    Runtime rt(4);
    OpeningGate gate(limit);
    Crowd crowd;
    std::vector<Task> tasks;
    for (int i = 0; i < 40; ++i) tasks.push_back(spawn(rt.executor(), pass_through(gate, crowd)));
    ASSERT_TRUE(eventually([&] { return crowd.done.load() == 40; })) << "limit " << limit;
    EXPECT_LE(crowd.most.load(), static_cast<int>(limit));
    EXPECT_GT(crowd.most.load(), 0);
    EXPECT_EQ(gate.inside(), 0u) << "limit " << limit;
    EXPECT_EQ(gate.waiting(), 0u) << "limit " << limit;
  }
}

asio::awaitable<void> queue_up(OpeningGate& gate, int id, std::mutex& mu, std::vector<int>& order) {
  OpeningGate::Turn turn = (co_await gate.enter()).value();
  std::lock_guard lock(mu);
  order.push_back(id);
}

TEST(OpeningGateTest, WaitersComeInInTheOrderTheyArrived) {
  Runtime rt(4);
  OpeningGate gate(1);
  auto held = std::make_shared<OpeningGate::Turn>(rt.block_on(gate.enter()).value());
  std::mutex mu;
  std::vector<int> order;
  std::vector<Task> tasks;
  for (int id = 0; id < 5; ++id) {
    tasks.push_back(spawn(rt.executor(), queue_up(gate, id, mu, order)));
    ASSERT_TRUE(eventually([&] { return gate.waiting() == static_cast<std::size_t>(id) + 1; }));
  }
  held->leave();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 5;
  }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(gate.inside(), 0u);
}

// Gives up waiting after `patience`; true when it got in.
asio::awaitable<bool> wait_at_most(OpeningGate& gate, std::chrono::milliseconds patience) {
  auto raced = co_await (gate.enter() || sleep_for(patience));
  co_return raced.index() == 0 && std::get<0>(raced).has_value();
}

TEST(OpeningGateTest, AWaiterThatGivesUpLeavesNoPlaceTaken) {
  Runtime rt(2);
  OpeningGate gate(1);
  {
    OpeningGate::Turn held = rt.block_on(gate.enter()).value();
    EXPECT_FALSE(rt.block_on(wait_at_most(gate, 20ms)));
    EXPECT_EQ(gate.waiting(), 0u) << "the waiter that gave up is still queued";
    auto lost = testing::end_a_wait(rt, gate.enter());
    EXPECT_EQ(lost.failure, nullptr) << "giving up is no error";
    ASSERT_TRUE(lost.value);
    EXPECT_FALSE(lost.value->has_value()) << "and gets no place";
    EXPECT_EQ(gate.waiting(), 0u);
    // A waiter whose task is aborted leaves the queue as well.
    Task aborted = spawn(rt.executor(), [](OpeningGate& g) -> asio::awaitable<void> {
      auto t = co_await g.enter();
    }(gate));
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
    aborted.abort();
    ASSERT_TRUE(eventually([&] { return aborted.finished(); }));
    EXPECT_EQ(gate.waiting(), 0u);
  }
  EXPECT_EQ(gate.inside(), 0u);
  EXPECT_TRUE(rt.block_on(wait_at_most(gate, 5s))) << "the place was lost";
}

// Every place of the process's gate, taken, so that a registration started now has to wait.
std::vector<OpeningGate::Turn> fill_the_gate(Runtime& rt) {
  std::vector<OpeningGate::Turn> turns;
  for (std::size_t i = 0; i < OpeningGate::kProcessLimit; ++i) turns.push_back(rt.block_on(OpeningGate::process().enter()).value());
  return turns;
}

// A registration to `relay` with `options`, started on `rt`; its outcome lands in the future.
struct Registering {
  Registering(Runtime& rt, fake::FakeRelay& relay, mux::MuxOptions options) {
    tunnel.target = target;
    tunnel.kind = "http";
    task = spawn(rt.executor(), [](Registering& r, std::string url, mux::MuxOptions options) -> asio::awaitable<void> {
      r.done.set_value(co_await register_tunnel(url, std::string("tok"), false, r.tunnel, r.target, std::nullopt,
                                                std::nullopt, options));
    }(*this, relay.ws_url(), options));
  }
  const spec::TargetAddr target{"127.0.0.1", 4000, false};
  spec::TunnelSpec tunnel;
  std::promise<Result<Registration>> done;
  std::future<Result<Registration>> outcome = done.get_future();
  Task task;
};

// A registration queued behind others opens nothing while it waits, and the deadline of its own
// opening starts only once it is in: held at the gate for longer than that deadline, it still has
// the whole of it afterwards. The relay never answers, so that the deadline is what ends the
// opening, and when it ends shows when it started, however slowly a busy machine opens.
TEST(OpeningGateTest, ARegistrationWaitsItsTurnAndItsDeadlineStartsThen) {
  fake::FakeRelay relay;
  relay.set_silent(true);
  Runtime rt(2);
  std::vector<OpeningGate::Turn> everyone_else = fill_the_gate(rt);

  mux::MuxOptions options;
  options.connect_timeout = 1s;
  Registering registering(rt, relay, options);
  ASSERT_TRUE(eventually([&] { return OpeningGate::process().waiting() == 1; }));
  // Longer than the opening's deadline, which must not be running yet.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(registering.outcome.wait_for(0s), std::future_status::timeout) << "it did not wait for its turn";
  EXPECT_TRUE(relay.log().events().empty()) << "it reached the relay before its turn";

  const auto let_in = std::chrono::steady_clock::now();
  everyone_else.clear();
  ASSERT_EQ(registering.outcome.wait_for(20s), std::future_status::ready);
  const auto opening = std::chrono::steady_clock::now() - let_in;
  auto registration = registering.outcome.get();
  ASSERT_FALSE(registration.ok());
  EXPECT_NE(registration.error().to_string().find("no answer within 1 s"), std::string::npos)
      << registration.error().to_string();
  EXPECT_GE(opening, options.connect_timeout) << "its deadline had been running while it waited";
  EXPECT_FALSE(relay.log().handshakes().empty()) << "it never reached the relay";
  EXPECT_EQ(OpeningGate::process().inside(), 0u) << "the place was kept after the opening";

  // And one that waited gets through to a relay that answers.
  relay.set_silent(false);
  everyone_else = fill_the_gate(rt);
  Registering next(rt, relay, mux::MuxOptions{});
  ASSERT_TRUE(eventually([&] { return OpeningGate::process().waiting() == 1; }));
  everyone_else.clear();
  ASSERT_EQ(next.outcome.wait_for(20s), std::future_status::ready);
  auto registered = next.outcome.get();
  ASSERT_TRUE(registered.ok()) << registered.error().to_string();
  EXPECT_EQ(OpeningGate::process().inside(), 0u) << "the place was kept after the opening";
  rt.block_on(registered->mux->close());
}

}  // namespace
}  // namespace vardune::tunnel
