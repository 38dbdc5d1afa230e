// Who holds the far end of a loopback connection on Windows: the far end's row among the rows of
// the system's TCP tables, the decision over that row and the process's user, and the tables and
// tokens as this system (or wine) gives them.
#include <gtest/gtest.h>

#include "platform/socket_owner_windows.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/socket_owner.h"
#include "support/eventually.h"
#include "support/wine.h"

namespace vardune::platform::socket_owner {
namespace {

namespace asio = boost::asio;

constexpr std::uint16_t kNear = 50000;  // the connecting side's port
constexpr std::uint16_t kFar = 4312;    // the listener's port

// A port field as the tables hold it: network byte order in the low 16 bits; the high bits are
// not part of it (set here to show that they are ignored).
DWORD port_field(std::uint16_t port) { return 0xABCD0000u | ::htons(port); }

struct Row {
  const char* local;
  std::uint16_t local_port;
  const char* remote;
  std::uint16_t remote_port;
  DWORD pid;
};

// A table laid out as GetExtendedTcpTable gives it (MIB_TCPTABLE_OWNER_PID for IPv4,
// MIB_TCP6TABLE_OWNER_PID for IPv6): the count, then the rows.
template <class Table>
std::vector<std::uint8_t> table_of(const std::vector<Row>& rows) {
  std::vector<std::uint8_t> buffer(sizeof(Table) + rows.size() * sizeof(Table::table[0]));
  auto* table = reinterpret_cast<Table*>(buffer.data());
  table->dwNumEntries = static_cast<DWORD>(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& row = table->table[i];
    if constexpr (std::is_same_v<Table, MIB_TCPTABLE_OWNER_PID>) {
      ::inet_pton(AF_INET, rows[i].local, &row.dwLocalAddr);
      ::inet_pton(AF_INET, rows[i].remote, &row.dwRemoteAddr);
    } else {
      ::inet_pton(AF_INET6, rows[i].local, row.ucLocalAddr);
      ::inet_pton(AF_INET6, rows[i].remote, row.ucRemoteAddr);
    }
    row.dwLocalPort = port_field(rows[i].local_port);
    row.dwRemotePort = port_field(rows[i].remote_port);
    row.dwState = MIB_TCP_STATE_ESTAB;
    row.dwOwningPid = rows[i].pid;
  }
  return buffer;
}

// What a connection from 127.0.0.1:kNear to a listener on 127.0.0.1:kFar leaves in the table,
// besides the row that each case adds: the listener itself and this side's own end.
const Row kListener{"127.0.0.1", kFar, "0.0.0.0", 0, 30};
const Row kOwnEnd{"127.0.0.1", kNear, "127.0.0.1", kFar, 20};

TEST(SocketOwnerTableTest, TheFarEndIsTheRowWithTheSwappedPortsOnLoopback) {
  const struct {
    std::vector<Row> extra;
    std::optional<DWORD> pid;
    const char* why;
  } cases[] = {
      {{{"127.0.0.1", kFar, "127.0.0.1", kNear, 30}}, 30, "the accepted connection names its process"},
      {{}, std::nullopt, "not in the table yet: only the listener and this side's own end"},
      {{{"127.0.0.1", kFar, "127.0.0.1", kNear, 0}}, std::nullopt, "a row that names no process yet"},
      {{{"127.0.0.2", kFar, "127.0.0.1", kNear, 40}}, std::nullopt, "the same ports on another address"},
      {{{"127.0.0.1", kFar, "127.0.0.1", kNear + 1, 40}}, std::nullopt, "another connection to the listener"},
  };
  for (const auto& c : cases) {
    std::vector<Row> rows{kListener, kOwnEnd};
    rows.insert(rows.end(), c.extra.begin(), c.extra.end());
    const auto table = table_of<MIB_TCPTABLE_OWNER_PID>(rows);
    EXPECT_EQ(far_end_pid(*reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data()), kNear, kFar), c.pid)
        << c.why;
  }
}

TEST(SocketOwnerTableTest, AnIpv6ListenerKeepsItsIpv4ConnectionsAsMappedAddresses) {
  const struct {
    Row row;
    std::optional<DWORD> pid;
    const char* why;
  } cases[] = {
      {{"::ffff:127.0.0.1", kFar, "::ffff:127.0.0.1", kNear, 50}, 50, "the far end on the IPv6 wildcard listener"},
      {{"::1", kFar, "::1", kNear, 50}, std::nullopt, "an IPv6 loopback connection is another connection"},
      {{"::ffff:127.0.0.1", kFar, "::ffff:127.0.0.1", kNear, 0}, std::nullopt, "no process yet"},
  };
  for (const auto& c : cases) {
    const auto table = table_of<MIB_TCP6TABLE_OWNER_PID>({{"::", kFar, "::", 0, 50}, c.row});
    EXPECT_EQ(far_end_pid(*reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data()), kNear, kFar), c.pid)
        << c.why;
  }
}

TEST(SocketOwnerDecisionTest, OnlyAFarEndOfThisUserIsTrusted) {
  const DWORD self = ::GetCurrentProcessId();
  const std::vector<std::uint8_t> ours = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 7};
  const std::vector<std::uint8_t> theirs = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 8};
  const struct {
    std::vector<std::optional<DWORD>> looks;  // what each look at the tables finds; the last repeats
    std::map<DWORD, std::optional<std::vector<std::uint8_t>>> users;
    bool same;
    int looks_taken;
    const char* why;
  } cases[] = {
      {{7}, {{self, ours}, {7, ours}}, true, 1, "the far end runs as this user"},
      {{std::nullopt, std::nullopt, 7}, {{self, ours}, {7, ours}}, true, 3, "its row shows on the third look"},
      {{self}, {{self, ours}}, true, 1, "a listener in this very process"},
      {{7}, {{self, ours}, {7, theirs}}, false, 1, "another user's process"},
      {{7}, {{self, ours}, {7, std::nullopt}}, false, 1, "a process this user cannot open"},
      {{7}, {{self, std::nullopt}, {7, ours}}, false, 1, "this process's own user unreadable"},
      {{std::nullopt}, {{self, ours}}, false, kAttempts, "never in the tables (or never with a process)"},
  };
  for (const auto& c : cases) {
    int looks = 0;
    int pauses = 0;
    const Lookups lookups{
        .far_end_pid = [&](std::uint16_t near_port, std::uint16_t far_port) -> std::optional<DWORD> {
          EXPECT_EQ(near_port, kNear);
          EXPECT_EQ(far_port, kFar);
          const std::size_t at = std::min<std::size_t>(looks++, c.looks.size() - 1);
          return c.looks[at];
        },
        .user_of = [&](DWORD pid) -> std::optional<std::vector<std::uint8_t>> {
          const auto it = c.users.find(pid);
          return it == c.users.end() ? std::nullopt : it->second;
        },
        .pause = [&] { ++pauses; },
    };
    EXPECT_EQ(peer_is_same_user(lookups, kNear, kFar), c.same) << c.why;
    EXPECT_EQ(looks, c.looks_taken) << c.why;
    EXPECT_EQ(pauses, c.looks_taken - 1) << c.why << ": a pause between two looks, none before the first";
  }
}

// The system's own answers for a connection between two sockets of this process. Wine lists the
// connection in its tables but names no owning process on any row (process id 0), so there the
// Linux tables underneath decide, and only the Windows lookups that wine answers are checked.
TEST(SocketOwnerSystemTest, AConnectionWithinThisProcessIsThisUsers) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  client.connect(listener.local_endpoint());
  asio::ip::tcp::socket accepted(io);
  listener.accept(accepted);
  const std::uint16_t near_port = client.local_endpoint().port();
  const std::uint16_t far_port = listener.local_endpoint().port();

  const auto user = process_user(::GetCurrentProcessId());
  ASSERT_TRUE(user.has_value());
  EXPECT_TRUE(::IsValidSid(const_cast<std::uint8_t*>(user->data())));
  EXPECT_EQ(process_user(0), std::nullopt) << "process 0 is no process of this user";
  EXPECT_EQ(process_user(0x7FFFFFF0), std::nullopt) << "no such process";

  if (testing::under_wine()) {
    std::cout << "NOTE: under wine the far end's process is " << system_far_end_pid(near_port, far_port).value_or(0)
              << " (wine's tables name none); the Linux tables decide\n";
    EXPECT_EQ(wine_peer_is_same_user(near_port, far_port), true);
    EXPECT_EQ(wine_peer_is_same_user(near_port, static_cast<std::uint16_t>(far_port + 1)), false)
        << "a connection that the tables do not show";
  } else {
    std::optional<DWORD> pid;
    EXPECT_TRUE(testing::eventually([&] { return (pid = system_far_end_pid(near_port, far_port)).has_value(); }))
        << "the tables do not show the accepted end";
    EXPECT_EQ(pid, ::GetCurrentProcessId());
    EXPECT_EQ(system_far_end_pid(near_port, static_cast<std::uint16_t>(far_port + 1)), std::nullopt);
    EXPECT_EQ(wine_peer_is_same_user(near_port, far_port), std::nullopt) << "this is no wine";
  }
  EXPECT_TRUE(loopback_peer_is_same_user(near_port, far_port));
}

}  // namespace
}  // namespace vardune::platform::socket_owner
