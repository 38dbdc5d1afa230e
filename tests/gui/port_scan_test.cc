/*
 * Tests the pieces that find TCP listeners and offer them in the window. On Linux, /proc/net table
 * rows are parsed into port, inode and owner, and socket link targets into inodes; on Windows,
 * netstat and tasklist output lines become ports named by process. select_listening_ports then
 * filters, deduplicates and sorts what was found. A live test opens a real listener and checks
 * that listening_tcp_ports sees it while scan_listening_ports hides the test's own process. Each
 * parsing test is a table of input, expected result and reason, so a failing case reports why it
 * mattered.
 */
#include "gui/port_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/listening_ports.h"
#include "platform/proc_net.h"
#include "platform/process.h"

namespace vardune::gui {
namespace {

using platform::ProcListenRow;

// Flattens ports into "{name port pid}" groups so a failing comparison prints what was actually
// found; an empty vector gives an empty string.
std::string describe(const std::vector<ListeningPort>& ports) {
  std::string out;
  for (const auto& p : ports) out += "{" + p.name + " " + std::to_string(p.port) + " " + std::to_string(p.pid) + "} ";
  return out;
}

// Each row is one /proc/net/tcp or tcp6 line. A listening row yields its local port, read as hex
// after the colon (1F90 is 8080), and its inode, the tenth field counting the slot number. Rows in
// another state, rows cut before the inode, rows with a malformed port and the header line give
// nothing.
TEST(ProcNetTest, ListeningRowsGivePortAndInode) {
  struct Case {
    std::string row;
    std::optional<ProcListenRow> want;
    const char* why;
  };
  // The time-wait row carries inode 0 and is refused like the established one; lower-case hex is
  // accepted, while a port of five hex digits is not.
  const Case cases[] = {
      {"   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41253 1 "
       "0000000000000000 100 0 0 10 0",
       ProcListenRow{8080, 41253}, "IPv4 on 127.0.0.1"},
      {"   3: 00000000000000000000000000000000:0CEA 00000000000000000000000000000000:0000 0A 00000000:00000000 "
       "00:00000000 00000000   106        0 20117 1 0000000000000000 100 0 0 10 0",
       ProcListenRow{3306, 20117}, "IPv6 on ::"},
      {"   1: 0100007F:ffff 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 7 1",
       ProcListenRow{65535, 7}, "lower-case hex"},
      {"   2: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 41260 1",
       std::nullopt, "an established connection"},
      {"   2: 0100007F:1F90 0100007F:C350 06 00000000:00000000 03:00000F9A 00000000     0        0 0 3",
       std::nullopt, "time-wait, without an inode"},
      {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
       std::nullopt, "the header line"},
      {"   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0", std::nullopt,
       "cut before the inode"},
      {"   0: 0100007F1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41253",
       std::nullopt, "no colon before the port"},
      {"   0: 0100007F:11F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41253",
       std::nullopt, "a port of five hex digits"},
      {"   0: 0100007F:1G90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41253",
       std::nullopt, "not hex"},
      {"   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 x41", std::nullopt,
       "an inode that is not a number"},
      {"", std::nullopt, "an empty line"},
  };
  // Optional equality compares both presence and contents, so a parse that succeeds where nothing
  // is wanted fails the case, and the reason is printed with it.
  for (const auto& c : cases) EXPECT_EQ(platform::parse_proc_net_tcp_row(c.row), c.want) << c.why;
}

// Rows as a little-endian machine prints them. The far end of a hand-over connection is the row
// whose own side is the port connected to; its owner decides whether the token may go there.
TEST(ProcNetTest, TheOwnerOfAConnectionIsFoundByBothItsEnds) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 41253 1\n"
      "   1: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000 65534        0 41260 1\n"
      "   2: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 41259 1\n"
      "   3: 0200007F:1F90 0100007F:C352 01 00000000:00000000 00:00000000 00000000  1001        0 41270 1\n"
      "   4: 0000000000000000FFFF00000100007F:1F91 0000000000000000FFFF00000100007F:C351 01 00000000:00000000 "
      "00:00000000 00000000   106        0 20117 1\n"
      "   5: 0100007F:1F92 0100007F:C353 06 00000000:00000000 03:00000F9A 00000000     0        0 0 3";
  using platform::loopback_v4;
  // local and remote are the two ends as the wanted row sees them: the row whose own end is local
  // and whose far end is remote gives want.
  struct Case {
    std::uint16_t local, remote;
    std::optional<std::uint32_t> want;
    const char* why;
  };
  const Case cases[] = {
      {8080, 50000, 65534, "the far end of our connection: the listener's owner"},
      {50000, 8080, 1000, "our own end"},
      {8081, 50001, 106, "an IPv4 connection to an IPv6 listener, in the IPv6 table's form"},
      {8080, 50002, std::nullopt, "the same ports on 127.0.0.2 are another connection"},
      {8080, 50009, std::nullopt, "no such connection"},
      {8082, 50003, 0, "a row in any state counts"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::connection_owner(table, loopback_v4(c.local), loopback_v4(c.remote)), c.want) << c.why;
  }
  // This row parser reads the owner of a row in any state. A non-numeric owner is refused, and so
  // is an IPv4 address one hex digit short.
  EXPECT_FALSE(platform::parse_proc_net_socket_row("   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 "
                                                   "00:00000000 00000000 x1000        0 41253 1"))
      << "an owner that is not a number";
  EXPECT_FALSE(platform::parse_proc_net_socket_row("   0: 0100007:1F90 00000000:0000 0A 00000000:00000000 "
                                                   "00:00000000 00000000  1000        0 41253 1"))
      << "an address of seven digits";
}

// A target must be socket:[digits] exactly. The digits must be nonempty, unsigned, closed by the
// bracket and within 64 bits, so one past 18446744073709551615 is refused. Another link kind or a
// path prefix gives nothing.
TEST(ProcNetTest, SocketLinksGiveTheirInode) {
  struct Case {
    std::string target;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"socket:[41253]", 41253},
      {"socket:[18446744073709551615]", 18446744073709551615ull},
      {"socket:[18446744073709551616]", std::nullopt},
      {"socket:[]", std::nullopt},
      {"socket:[+41253]", std::nullopt},
      {"socket:[41253", std::nullopt},
      {"pipe:[41253]", std::nullopt},
      {"anon_inode:[eventpoll]", std::nullopt},
      {"/home/u/socket:[41253]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::parse_socket_link(c.target), c.want) << c.target;
}

// A line is split on blanks, Unicode ones included, into protocol, local address, foreign address,
// state and pid, and later fields are ignored. The state must be exactly LISTENING. The port is
// what follows the last colon of the local address, or the whole address if it has no colon. The
// name comes from names by pid and is empty when the pid is absent.
TEST(NetstatLineTest, ListeningLinesGivePortPidAndName) {
  const ProcessNames names = {{4712, "postgres"}, {812, "node"}};
  struct Case {
    std::string line;
    std::optional<ListeningPort> want;
    const char* why;
  };
  // Both numeric edges are pinned: 4294967295 fits a 32-bit pid and 4294967296 does not, and 65536
  // does not fit a 16-bit port; a leading plus sign is accepted on both.
  const Case cases[] = {
      {"  TCP    0.0.0.0:5432           0.0.0.0:0              LISTENING       4712",
       ListeningPort{"postgres", 5432, 4712}, "a named listener"},
      {"  TCP    127.0.0.1:3000         0.0.0.0:0              LISTENING       812\r",
       ListeningPort{"node", 3000, 812}, "a carriage return after the pid"},
      {"  TCP    [::]:8080              [::]:0                 LISTENING       999",
       ListeningPort{"", 8080, 999}, "an IPv6 address and a pid tasklist did not show"},
      {"\tTCP\u00a00.0.0.0:5432\u3000 0.0.0.0:0 LISTENING 4712 extra fields",
       ListeningPort{"postgres", 5432, 4712}, "Unicode blanks; fields after the fifth ignored"},
      {"  TCP    0.0.0.0:+5432          0.0.0.0:0              LISTENING       +4712",
       ListeningPort{"postgres", 5432, 4712}, "plus signs"},
      {"  TCP    5432                   0.0.0.0:0              LISTENING       4712",
       ListeningPort{"postgres", 5432, 4712}, "an address without a colon is all port"},
      {"  TCP    0.0.0.0:5432           0.0.0.0:0              LISTENING       4294967295",
       ListeningPort{"", 5432, 4294967295u}, "the largest pid"},
      {"  TCP    0.0.0.0:5432           0.0.0.0:0              LISTENING       4294967296", std::nullopt,
       "a pid past 32 bits"},
      {"  TCP    0.0.0.0:65536          0.0.0.0:0              LISTENING       4712", std::nullopt,
       "a port past 16 bits"},
      {"  TCP    0.0.0.0:5432           0.0.0.0:0              listening       4712", std::nullopt,
       "the state in lower case"},
      {"  TCP    0.0.0.0:5432           0.0.0.0:0              ABHÖREN         4712", std::nullopt,
       "the state in another language"},
      {"  TCP    127.0.0.1:5432         127.0.0.1:50311        ESTABLISHED     4712", std::nullopt,
       "a connection"},
      {"  TCP    0.0.0.0:5432           0.0.0.0:0              LISTENING", std::nullopt, "only four fields"},
      {"  TCP    0.0.0.0:5432           0.0.0.0:0              LISTENING       pid", std::nullopt,
       "a pid that is not a number"},
      {"  TCP    0.0.0.0:http           0.0.0.0:0              LISTENING       4712", std::nullopt,
       "a port that is not a number"},
      {"  Proto  Local Address          Foreign Address        State           PID", std::nullopt,
       "the header line"},
      {"Active Connections", std::nullopt, "the title line"},
      {"", std::nullopt, "an empty line"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_netstat_line(c.line, names), c.want) << c.why;
}

// The first two quoted values give name and pid. All leading quotes are stripped, the name is cut
// at the first lower-case .exe, and the pid must be a 32-bit number. A pid that is the last value
// keeps its closing quote and so fails to parse.
TEST(TasklistLineTest, CsvLinesGiveNameAndPid) {
  struct Case {
    std::string line;
    std::optional<TasklistEntry> want;
    const char* why;
  };
  const Case cases[] = {
      {R"("postgres.exe","4712","Services","0","12,345 K")", TasklistEntry{"postgres", 4712}, "a service"},
      {R"("tool.exe.exe","5","Console","1","1,024 K")", TasklistEntry{"tool", 5}, "cut at the first .exe"},
      {R"("Tool.EXE","5","Console","1","1,024 K")", TasklistEntry{"Tool.EXE", 5}, ".exe is case-sensitive"},
      {R"("System Idle Process","0","Services","0","8 K")", TasklistEntry{"System Idle Process", 0},
       "no extension at all"},
      {R"(""".exe","7","Console","1","8 K")", TasklistEntry{"", 7}, "every leading quote removed; empty name"},
      {R"("beam.smp.exe","+42","Console","1","8 K")", TasklistEntry{"beam.smp", 42}, "a plus sign"},
      {R"("a.exe","4294967296","Console","1","8 K")", std::nullopt, "a pid past 32 bits"},
      {R"("a.exe","x","Console","1","8 K")", std::nullopt, "a pid that is not a number"},
      {R"("a.exe","12")", std::nullopt, "the closing quote stays on the last value"},
      {R"("a.exe")", std::nullopt, "no second value"},
      {"INFO: No tasks are running which match the specified criteria.", std::nullopt, "a message line"},
      {"", std::nullopt, "an empty line"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tasklist_line(c.line), c.want) << c.why;
}

// Matching is exact and case-sensitive against a fixed set of process names: a trailing blank, a
// shorter prefix or a .exe suffix does not match.
TEST(WellKnownServiceTest, ExactNamesOnly) {
  for (const char* name : {"sshd", "mysqld", "mongod", "postgres", "mariadbd", "beam.smp", "memcached", "postmaster",
                           "redis-server", "valkey-server"}) {
    EXPECT_TRUE(is_well_known_service(name)) << name;
  }
  for (const char* name : {"", "MySQLd", "mysql", "beam", "sshd ", "redis", "postgres.exe", "node", "nginx"}) {
    EXPECT_FALSE(is_well_known_service(name)) << name;
  }
}

// Ports 1024 to 32767 are kept. Records owned by the pid given as own, or named exactly vardune,
// are dropped. The first remaining record of each port wins, and the result is ordered by port.
// Filtering comes before deduplication, so a dropped record does not hold its port against a later
// one.
TEST(SelectListeningTest, OfferedPortsAreFilteredDeduplicatedAndSorted) {
  constexpr std::uint32_t kOwn = 500;
  struct Case {
    std::vector<ListeningPort> found;
    std::vector<ListeningPort> want;
    const char* why;
  };
  // In the second case, three records share port 3000; only the first, pid 7, survives, even
  // though the one with pid 8 differs.
  const Case cases[] = {
      {{{"a", 80, 1}, {"a", 443, 1}, {"a", 1023, 1}, {"a", 1024, 1}, {"a", 3000, 1}, {"a", 8080, 1},
        {"a", 32767, 1}, {"a", 32768, 1}, {"a", 49152, 1}, {"a", 65535, 1}, {"a", 0, 1}},
       {{"a", 1024, 1}, {"a", 3000, 1}, {"a", 8080, 1}, {"a", 32767, 1}},
       "only 1024 to 32767"},
      {{{"node", 3000, 7}, {"other", 3000, 8}, {"node", 3000, 7}}, {{"node", 3000, 7}},
       "the first record of a port wins"},
      {{{"me", 3000, kOwn}, {"node", 3000, 7}}, {{"node", 3000, 7}},
       "a dropped record does not hold its port"},
      {{{"vardune", 4000, 9}, {"Vardune", 4001, 10}, {"vardune.exe", 4002, 11}},
       {{"Vardune", 4001, 10}, {"vardune.exe", 4002, 11}}, "other instances by their exact name"},
      {{{"", 5000, 0}}, {{"", 5000, 0}}, "an owner the system does not show"},
      {{{"c", 9000, 3}, {"a", 2000, 1}, {"b", 5000, 2}}, {{"a", 2000, 1}, {"b", 5000, 2}, {"c", 9000, 3}},
       "ordered by port"},
      {{}, {}, "nothing listening"},
  };
  for (const auto& c : cases) {
    const auto got = select_listening_ports(c.found, kOwn);
    EXPECT_EQ(got, c.want) << c.why << ": " << describe(got);
  }
}

// Runs the two tools from canned output and records what was started.
struct FakeTools {
  // An empty optional makes the runner report that tool as not run; each field is returned as is
  // on every call.
  std::optional<std::string> netstat;
  std::optional<std::string> tasklist;
  // Each argv the runner received, in call order, so a test can check which tools were started and
  // with which arguments.
  std::vector<std::vector<std::string>> started;

  // The lambda captures this, so the FakeTools must outlive every call; any argv whose first word
  // is not netstat gets the tasklist output.
  ToolRunner runner() {
    return [this](const std::vector<std::string>& argv) -> std::optional<std::string> {
      started.push_back(argv);
      return argv.front() == "netstat" ? netstat : tasklist;
    };
  }
};

// The exact command lines ports_from_windows_tools must start, compared element by element against
// started.
const std::vector<std::string> kNetstat = {"netstat", "-ano", "-p", "TCP"};
const std::vector<std::string> kTasklist = {"tasklist", "/FO", "CSV", "/NH"};

// Only LISTENING rows come back, in netstat's order, with both 5432 records kept and port 135
// unfiltered. Names come from tasklist by pid; an unknown pid gives an empty name, and a byte that
// is not valid UTF-8 becomes U+FFFD.
TEST(WindowsToolsTest, NetstatListenersNamedFromTasklist) {
  FakeTools tools{
      "\r\nActive Connections\r\n\r\n"
      "  Proto  Local Address          Foreign Address        State           PID\r\n"
      "  TCP    0.0.0.0:5432           0.0.0.0:0              LISTENING       4712\r\n"
      "  TCP    127.0.0.1:3000         127.0.0.1:50311        ESTABLISHED     812\r\n"
      "  TCP    127.0.0.1:3000         0.0.0.0:0              LISTENING       812\r\n"
      "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       990\r\n"
      "  TCP    0.0.0.0:5432           0.0.0.0:0              LISTENING       4713\r\n",
      "\"postgres.exe\",\"4712\",\"Services\",\"0\",\"12,345 K\"\r\n"
      "\"postgres.exe\",\"4713\",\"Services\",\"0\",\"2,345 K\"\r\n"
      "\"n\xffode.exe\",\"812\",\"Console\",\"1\",\"45,000 K\"\r\n",
      {}};
  const std::vector<ListeningPort> want = {
      {"postgres", 5432, 4712}, {"n\uFFFDode", 3000, 812}, {"", 135, 990}, {"postgres", 5432, 4713}};
  EXPECT_EQ(ports_from_windows_tools(tools.runner()), want);
  // netstat runs first and tasklist second, each exactly once.
  EXPECT_EQ(tools.started, (std::vector<std::vector<std::string>>{kNetstat, kTasklist}));
}

// Without netstat output there are no ports and tasklist is never started; without tasklist output
// the listeners still come back, unnamed.
TEST(WindowsToolsTest, MissingToolsGiveFewerFactsNotErrors) {
  FakeTools no_netstat{std::nullopt, "\"node.exe\",\"812\",\"Console\",\"1\",\"8 K\"", {}};
  EXPECT_TRUE(ports_from_windows_tools(no_netstat.runner()).empty());
  EXPECT_EQ(no_netstat.started, (std::vector<std::vector<std::string>>{kNetstat})) << "tasklist is not run";

  FakeTools no_tasklist{"  TCP    127.0.0.1:3000   0.0.0.0:0   LISTENING   812\n", std::nullopt, {}};
  EXPECT_EQ(ports_from_windows_tools(no_tasklist.runner()), (std::vector<ListeningPort>{{"", 3000, 812}}));
}

TEST(ListeningPortsTest, FindsAListenerThisTestOpens) {
#ifdef _WIN32
  GTEST_SKIP() << "the port scan serves only the desktop window, which the Windows build leaves out";
#endif
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which the next line reads back.
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = listener.local_endpoint().port();
  const std::uint32_t own = platform::current_process_id();

  const auto found = platform::listening_tcp_ports();
  // The record found must carry the test executable's name as well as this port and this process's
  // pid.
  const ListeningPort mine{"vardune_tests", port, own};
  EXPECT_NE(std::find(found.begin(), found.end(), mine), found.end()) << describe(found);

  // A connected socket is no listener.
  boost::asio::ip::tcp::socket client(io);
  // connect blocks until the connection completes against the listener's backlog, so the client's
  // port exists before the next scan without any accept.
  client.connect(listener.local_endpoint());
  const auto client_port = client.local_endpoint().port();
  const auto again = platform::listening_tcp_ports();
  EXPECT_TRUE(std::none_of(again.begin(), again.end(), [&](const auto& p) { return p.port == client_port; }));

  // The listener opened above belongs to this process, so it must not be offered here even though
  // listening_tcp_ports found it.
  const auto offered = scan_listening_ports();
  EXPECT_TRUE(std::none_of(offered.begin(), offered.end(), [&](const auto& p) { return p.pid == own; }))
      << "the program's own ports are never offered: " << describe(offered);
  EXPECT_TRUE(std::is_sorted(offered.begin(), offered.end(), [](const auto& a, const auto& b) { return a.port < b.port; }));
}

}  // namespace
}  // namespace vardune::gui
