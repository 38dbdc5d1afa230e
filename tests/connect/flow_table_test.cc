// The joiner's table of UDP flows: lookup with refresh, the idle sweep, and removal by owner.
#include "connect/flow_table.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

namespace vardune::connect {
namespace {

using namespace std::chrono_literals;
using Table = BasicFlowTable<int>;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;

// Every time in these tests is an offset from this default time point; only the differences matter
// to touch and sweep.
const FlowClock::time_point t0{};

// Builds an entry with `writer` as its payload and a fresh activity record last active at `at`;
// each call makes its own record, whose address later identifies the flow to remove.
Table::Flow flow(int writer, FlowClock::time_point at) { return {writer, std::make_shared<FlowActivity>(at)}; }

TEST(FlowTableTest, PeersDifferByAddressAndPort) {
  Table table;
  const udp::endpoint a(make_address("127.0.0.1"), 5000);
  const udp::endpoint b(make_address("127.0.0.1"), 5001);
  const udp::endpoint mapped(make_address("::ffff:127.0.0.1"), 5000);
  table.insert(a, flow(1, t0));
  table.insert(b, flow(2, t0));
  EXPECT_EQ(table.touch(a, t0), 1);
  EXPECT_EQ(table.touch(b, t0), 2) << "two ports of one host are two flows";
  EXPECT_EQ(table.touch(mapped, t0), std::nullopt) << "an IPv6 address is another key than IPv4";
}

TEST(FlowTableTest, SweepClosesOnlyFlowsIdleForMoreThanTheLimit) {
  Table table;
  const udp::endpoint quiet(make_address("127.0.0.1"), 1);
  const udp::endpoint edge(make_address("127.0.0.1"), 2);
  const udp::endpoint busy(make_address("127.0.0.1"), 3);
  table.insert(quiet, flow(1, t0));
  table.insert(edge, flow(2, t0 + 1ms));
  table.insert(busy, flow(3, t0));
  table.touch(busy, t0 + 50s);  // a datagram refreshes its flow

  // Traced: quiet was last active at t0, so it is idle 60s+1ms, over the limit, and is closed;
  // edge, active at 1ms, is idle exactly 60s and stays; busy, refreshed at 50s, is idle 10s+1ms.
  const auto idle = table.sweep(t0 + 60s + 1ms, 60s);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].writer, 1);
  EXPECT_EQ(table.size(), 2u) << "idle for exactly the limit stays";

  // At 110s edge is idle 110s-1ms and goes, while busy is idle exactly 60s and survives, as the
  // touch below returning 3 shows.
  EXPECT_EQ(table.sweep(t0 + 110s, 60s).size(), 1u) << "the edge flow goes at the next sweep";
  EXPECT_EQ(table.touch(busy, t0 + 110s), 3);
}

TEST(FlowTableTest, AFlowTaskRemovesOnlyItsOwnEntry) {
  Table table;
  const udp::endpoint peer(make_address("127.0.0.1"), 7);
  auto old_flow = flow(1, t0);
  // The pointer is read before the move, because a moved-from shared_ptr is empty.
  const FlowActivity* old_owner = old_flow.activity.get();
  table.insert(peer, std::move(old_flow));
  auto swept = table.sweep(t0 + 61s, 60s);  // the sweep closes the old flow...
  ASSERT_EQ(swept.size(), 1u);
  auto new_flow = flow(2, t0 + 62s);  // ...the peer speaks again and gets a new one
  const FlowActivity* new_owner = new_flow.activity.get();
  table.insert(peer, std::move(new_flow));

  // The stored entry now holds the new flow's activity, so a removal naming the old activity
  // leaves it in place.
  EXPECT_FALSE(table.remove(peer, old_owner)) << "the old flow's task ends late";
  EXPECT_EQ(table.touch(peer, t0 + 63s), 2) << "the new flow keeps its entry";
  EXPECT_TRUE(table.remove(peer, new_owner));
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace vardune::connect
