// `vardune ls`: the rows as rendered, and the real binary against the fake server API.
#include <gtest/gtest.h>


#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "cli/ls.h"
#include "support/fake_api.h"
#include "support/process_run.h"

namespace vardune::cli {
namespace {

namespace fs = std::filesystem;
using api::Listed;
using api::Saved;
using testing::ApiReply;
using testing::FakeApi;

// With now at 1'000'000, the api row's grace end of 1'002'999 leaves 2999 ms, shown as "closes in
// 2s" because the seconds are rounded down. The old row's grace end has already passed, so it
// shows 0s rather than a negative count. The db row has no URL, so its URL cell reads "tcp+udp · 0
// connected" and its custom URLs are never printed. Web is online, so its grace time is ignored
// and its custom URLs follow its own URL, joined by commas.
TEST(Listing, RowsAligned) {
  api::Tunnels live;
  live.now = 1'000'000;
  live.tunnels = {
      Listed{"web", "localhost:3000", "https://web.t", true, 1'005'000, 0, false, {"https://a.t", "https://b.t"}},
      Listed{"api", "localhost:8080", "https://api.t", false, 1'002'999, 0, true, {}},
      Listed{"old", "localhost:1", "https://old.t", false, 999'000, 0, false, {}},
      Listed{"db", "localhost:5432", std::nullopt, false, std::nullopt, 0, false, {"https://never.shown"}},
  };
  // Only the saved "docs" entry gets a row of its own; saved "api" is live and skipped. The live
  // api row's star comes from its own persistent flag.
  api::Persistent saved{{Saved{"docs", "https://docs.t", false}, Saved{"api", "https://api.t", true}}};
  // Each column is padded to its widest cell plus two spaces. A saved row has no target, so it
  // ends in padding only.
  EXPECT_EQ(render_listing(live, saved, false),
            "web     ● online        https://web.t, https://a.t, https://b.t  localhost:3000\n"
            "api *   ○ closes in 2s  https://api.t                            localhost:8080\n"
            "old     ○ closes in 0s  https://old.t                            localhost:1\n"
            "db      ○ offline       tcp+udp · 0 connected                    localhost:5432\n"
            "docs *  ○ offline       https://docs.t                           \n"
            "* persistent\n");
}

// Control bytes are shown escaped, and widths are measured on the escaped text. "a\\x1b[2J" is 8
// columns and "s\\x07 *" is 7, so the saved id gets three spaces before the status.
TEST(Listing, ServerTextCannotDriveTheTerminal) {
  api::Tunnels live;
  live.tunnels = {Listed{"a\x1b[2J", "t\r", "u\n", true, std::nullopt, 0, false, {}}};
  EXPECT_EQ(render_listing(live, api::Persistent{{Saved{"s\x07", "v", false}}}, false),
            "a\\x1b[2J  ● online   u\\n  t\\r\n"
            "s\\x07 *   ○ offline  v    \n"
            "* persistent\n");
}

// A list holding only live saved tunnels counts as empty, since those entries are skipped.
TEST(Listing, EmptyAndAllSavedLive) {
  const std::string none = "No tunnels. Start one with vardune http 3000\n";
  EXPECT_EQ(render_listing({}, {}, false), none);
  EXPECT_EQ(render_listing({}, api::Persistent{{Saved{"a", "u", true}}}, false), none) << "live saved ones are skipped";
  // With colour on, only the suggested command is wrapped in cyan and reset.
  EXPECT_EQ(render_listing({}, {}, true), "No tunnels. Start one with \x1b[36mvardune http 3000\x1b[0m\n");
}

// "日本" is 6 bytes but 4 columns and "abcde*" is 6 columns, so the wide id gets 2 pad spaces plus
// the 2-space gap. Neither tunnel is persistent here; the legend comes only from the id's trailing
// star.
TEST(Listing, WidthsCountTerminalColumnsNotBytesOrEscapes) {
  api::Tunnels live;
  live.tunnels = {Listed{"日本", "t", "u", true, std::nullopt, 0, false, {}},
                  Listed{"abcde*", "t", "u", false, std::nullopt, 0, false, {}}};
  const std::string plain = render_listing(live, {}, false);
  EXPECT_EQ(plain,
            "日本    ● online   u  t\n"
            "abcde*  ○ offline  u  t\n"
            "* persistent\n")
      << "a wide character takes two columns; an id ending in * brings the legend";

  // With colour on, the padding is the same once the escape sequences are taken out.
  std::string coloured = render_listing(live, {}, true);
  // Removes every escape by skipping from ESC up to the next 'm'. This relies on each sequence the
  // renderer emits being a colour sequence that ends in 'm'.
  std::string stripped;
  for (std::size_t i = 0; i < coloured.size(); ++i) {
    if (coloured[i] == '\x1b') {
      while (coloured[i] != 'm') ++i;
      continue;
    }
    stripped += coloured[i];
  }
  EXPECT_EQ(stripped, plain);
  // The colour wraps the symbol and the word together, green for online and yellow for offline, so
  // the padding stays outside the escapes.
  EXPECT_NE(coloured.find("\x1b[32m● online\x1b[0m"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\x1b[33m○ offline\x1b[0m"), std::string::npos) << coloured;
}

// --- the binary -----------------------------------------------------------------------------------

using testing::ProcessOutcome;
using testing::read_all;

// Each test runs the built binary in a scratch home whose config points at the fake API with
// device token "tok". Tests rewrite that config file to change the server or drop the token.
class LsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.config_file().parent_path());
    std::ofstream(home_.config_file()) << R"({"server_url":")" << api_.url() << R"(","device_token":"tok"})";
  }
  ProcessOutcome ls() { return home_.run(VARDUNE_BINARY, {"ls"}); }

  FakeApi api_;
  testing::ScratchHome home_{"ls"};
};

// The third tunnel is a positional JSON array, decoded into the same fields as the objects. The
// unknown "extra" key is ignored. With now at 10000, graceUntil 14500 leaves 4500 ms, shown as 4s.
TEST_F(LsProcessTest, PrintsLiveGraceAndSavedRows) {
  // "Bearer tok" is the token written in SetUp.
  api_.on("/tunnels", ApiReply{200, R"({"now":10000,"tunnels":[
      {"id":"web","target":"localhost:3000","url":"https://web.t","online":true,"joiners":0,"persistent":false,"customUrls":[]},
      {"id":"api","target":"localhost:8080","url":"https://api.t","online":false,"graceUntil":14500,"joiners":0,"persistent":true,"customUrls":[],"extra":1},
      ["db","localhost:5432",null,false,null,2,false,[]]]})",
                                 "Bearer tok"});
  api_.on("/persistent", ApiReply{200, R"({"tunnels":[{"name":"docs","url":"https://docs.t","live":false}]})", "Bearer tok"});
  ProcessOutcome r = ls();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Columns are narrower than in RowsAligned because there are no custom URLs. The widest URL cell
  // is "tcp+udp · 2 connected".
  EXPECT_EQ(r.out,
            "web     ● online        https://web.t          localhost:3000\n"
            "api *   ○ closes in 4s  https://api.t          localhost:8080\n"
            "db      ○ offline       tcp+udp · 2 connected  localhost:5432\n"
            "docs *  ○ offline       https://docs.t         \n"
            "* persistent\n");
}

TEST_F(LsProcessTest, EmptyListing) {
  api_.on("/tunnels", ApiReply{200, R"({"tunnels":[],"now":1})"});
  api_.on("/persistent", ApiReply{200, R"({"tunnels":[]})"});
  ProcessOutcome r = ls();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No tunnels. Start one with vardune http 3000\n");
}

// Every case must exit with status 1, print nothing on standard output and write a single error
// line. A 401 on the saved list alone is enough, even though the live list succeeded.
TEST_F(LsProcessTest, FirstFailureWinsAndNothingIsPrinted) {
  const struct {
    ApiReply tunnels;
    ApiReply persistent;
    std::string err;
    const char* reason;
  } cases[] = {
      {{200, R"({"tunnels":[],"now":1})"}, {401, ""},
       "✗ This device is not linked any more. Run `vardune login`\n", "a 401 on the saved list alone"},
      {{204, ""}, {200, R"({"tunnels":[]})"}, "✗ Unexpected response from server: 204\n", "a 204 answer"},
      {{200, R"({"tunnels":[]})"}, {200, R"({"tunnels":[]})"},
       "✗ error decoding response body for url (URL/@vardune/api/tunnels): missing field `now` at line 1 column 14\n",
       "a live list without now"},
  };
  // The error line for a missing "now" ends at column 14, the length of `{"tunnels":[]}`.
  for (const auto& c : cases) {
    api_.on("/tunnels", c.tunnels);
    api_.on("/persistent", c.persistent);
    ProcessOutcome r = ls();
    std::string err = c.err;
    // The fake server's port differs per run, so "URL" in the expected text becomes its real base
    // address.
    if (auto at = err.find("URL"); at != std::string::npos) err.replace(at, 3, api_.url());
    EXPECT_EQ(r.status, 1) << c.reason;
    EXPECT_EQ(r.out, "") << c.reason;
    EXPECT_EQ(r.err, err) << c.reason;
  }
}

// Both requests failing at nearly the same moment is a race; the first failure must come out
// every time, never a note about several of them.
TEST_F(LsProcessTest, WhenBothRequestsFailTheFirstFailureIsReported) {
  // The socket must outlive the loop so its port stays taken and keeps refusing.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket holder(io);  // bound, not listening: connections are refused
  holder.open(boost::asio::ip::tcp::v4());
  holder.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string down = "http://127.0.0.1:" + std::to_string(holder.local_endpoint().port());
  const struct {
    std::string server;
    std::vector<std::string> expected;  // the first failure is one of these
    const char* reason;
  } cases[] = {
      {api_.url(), {"✗ This device is not linked any more. Run `vardune login`\n"}, "a revoked token: 401 twice"},
      {down,
       {"✗ error sending request for url (" + down + "/@vardune/api/tunnels): ",
        "✗ error sending request for url (" + down + "/@vardune/api/persistent): "},
       "a server that is down"},
  };
  // These 401s serve only the first case; in the second case nothing listens.
  api_.on("/tunnels", ApiReply{401, ""});
  api_.on("/persistent", ApiReply{401, ""});
  // One run could miss the race between the two requests, so each case repeats.
  constexpr int kRuns = 20;
  for (const auto& c : cases) {
    std::ofstream(home_.config_file()) << R"({"server_url":")" << c.server << R"(","device_token":"tok"})";
    for (int run = 0; run < kRuns; ++run) {
      ProcessOutcome r = ls();
      EXPECT_EQ(r.status, 1) << c.reason;
      EXPECT_EQ(r.out, "") << c.reason;
      // Only a prefix is compared because the transport's own reason follows the ": ".
      const bool one_of_them = std::any_of(c.expected.begin(), c.expected.end(),
                                           [&](const std::string& e) { return r.err.starts_with(e); });
      EXPECT_TRUE(one_of_them) << c.reason << ", run " << run << ": " << r.err;
      // Stops the runs after the first mismatch so one fault is not reported twenty times.
      if (!one_of_them) break;
    }
  }
}

// /tunnels never answers. If ls waited for both replies it would not exit, so the 401 on
// /persistent must end it alone.
TEST_F(LsProcessTest, AFailureDoesNotWaitForTheOtherAnswer) {
  api_.hang("/tunnels");
  api_.on("/persistent", ApiReply{401, ""});
  ProcessOutcome r = ls();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "✗ This device is not linked any more. Run `vardune login`\n");
}

// The config has a server but no device_token. The binary refuses before sending any request.
TEST_F(LsProcessTest, NotLinkedSendsNothing) {
  std::ofstream(home_.config_file()) << R"({"server_url":")" << api_.url() << R"("})";
  ProcessOutcome r = ls();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "✗ This device is not linked. Run `vardune login` first\n");
  EXPECT_TRUE(api_.requests().empty());
}

}  // namespace
}  // namespace vardune::cli
