// The tunnel list's scan of listening services, as Windows makes it: netstat and tasklist run
// without a console window and read through the parsers.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "gui/port_scan.h"
#include "platform/process.h"
#include "support/wine.h"

namespace vardune::gui {
namespace {

namespace asio = boost::asio;

TEST(WindowsPortScanTest, FindsAListenerOfThisProcessOnlyUnderItsOwnName) {
  VARDUNE_SKIP_UNDER_WINE("wine's netstat lists no owning process (its -o is missing), so the scan finds nothing");
  asio::io_context io;
  // A port in the range the list offers; the system's choice of port 0 may lie above it.
  std::optional<asio::ip::tcp::acceptor> listener;
  for (std::uint16_t port = 20000; port < 20100 && !listener; ++port) {
    try {
      listener.emplace(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    } catch (const std::exception&) {
    }
  }
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->local_endpoint().port();
  // The scan leaves out the program's own ports; the raw listing from the tools shows it.
  const std::vector<ListeningPort> found = ports_from_windows_tools([](const std::vector<std::string>& argv) {
    auto ran = platform::run_process(argv, {.capture_output = true});
    return ran ? std::optional<std::string>(ran->out) : std::nullopt;
  });
  const auto mine = std::find_if(found.begin(), found.end(), [&](const ListeningPort& p) { return p.port == port; });
  ASSERT_NE(mine, found.end());
  EXPECT_EQ(mine->pid, platform::current_process_id());
  EXPECT_EQ(mine->name, "vardune_desktop_tests");
  const std::vector<ListeningPort> offered = scan_listening_ports();
  EXPECT_EQ(std::count_if(offered.begin(), offered.end(), [&](const ListeningPort& p) { return p.port == port; }), 0);
}

}  // namespace
}  // namespace vardune::gui
