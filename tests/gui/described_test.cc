/*
 * Tests add_described_tunnel and add_described_share, which build tunnel and share views in the
 * GUI state from JSON descriptions rather than live connections. A description either adds one
 * view and returns its id, or returns an error whose text the test matches exactly and adds
 * nothing. Times given as seconds ago become instants measured back from the fixture's now. The
 * fixture's effects and notices show that nothing is copied or announced.
 */
#include "gui/described.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gui/state_fixture.h"

namespace vardune::gui::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class DescribedTest : public StateTest {};

// The history arrives in the relay's own words and lands as a running tunnel's would: newest
// request first, each stamped its age before now, the count kept, nothing sent to the system.
TEST_F(DescribedTest, ATunnelsHistoryLandsAsARunningTunnelsWould) {
  // The registered block makes the view Online and supplies its url. The events are listed oldest
  // first: /old at 30 s ago, a ping, then /new at 5 s ago.
  const json d = {{"kind", "http"},
                  {"target", "127.0.0.1:3000"},
                  {"registered", {{"id", "web"}, {"url", "https://web.relay.test"}, {"resumeToken", "r"}}},
                  {"access", "Anyone with the link"},
                  {"started_ago", 600},
                  {"events",
                   {{{"type", "request"}, {"method", "GET"}, {"path", "/old"}, {"status", 200}, {"ago", 30}},
                    {{"type", "ping"}},
                    {{"type", "request"}, {"method", "POST"}, {"path", "/new"}, {"status", 201}, {"ago", 5}}}}};
  auto id = add_described_tunnel(state(), d);
  ASSERT_TRUE(id) << id.error().to_string();
  const TunnelView* view = state().find_tunnel(*id);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->status.is<TunnelStatus::Online>());
  EXPECT_EQ(view->info->url, "https://web.relay.test");
  EXPECT_EQ(view->target, "127.0.0.1:3000");
  EXPECT_EQ(view->access, "Anyone with the link");
  EXPECT_EQ(view->started, now - 600s);
  // Of the three messages only the two request events are kept, in reverse order, so requests[0]
  // is the one from 5 s ago.
  ASSERT_EQ(view->requests.size(), 2u) << "a message that is no event is left out";
  EXPECT_EQ(view->requests[0].log.path, "/new");
  EXPECT_EQ(view->requests[0].at, now - 5s);
  EXPECT_EQ(view->requests[1].log.path, "/old");
  EXPECT_EQ(view->requests[1].at, now - 30s);
  EXPECT_EQ(view->request_count, 2u);
  EXPECT_TRUE(effects.copied.empty());
  EXPECT_TRUE(state().notices.empty()) << "no \"is online\" notice for a described tunnel";
}

// Connection events are matched by key: c1's close updates its open row in place. One row remains,
// now closed and carrying the close's bytesIn.
TEST_F(DescribedTest, AConnectionsCloseReplacesItsOpening) {
  const json d = {{"kind", "tcp"},
                  {"registered", {{"id", "db"}, {"shareCode", "db-code"}, {"resumeToken", "r"}}},
                  {"events",
                   {{{"type", "connection"}, {"key", "c1"}, {"event", "open"}, {"protocol", "TCP"}},
                    {{"type", "connection"}, {"key", "c1"}, {"event", "close"}, {"bytesIn", 10}}}}};
  auto id = add_described_tunnel(state(), d);
  ASSERT_TRUE(id);
  const TunnelView* view = state().find_tunnel(*id);
  EXPECT_EQ(view->kind, TunnelKind::kTcp);
  ASSERT_EQ(view->connections.size(), 1u);
  EXPECT_FALSE(view->connections[0].open);
  EXPECT_EQ(view->connections[0].bytes_in, 10u);
}

// The cases cover each refusal in turn: a non-object, a missing kind, a registration without id
// (reported in the read error's own words) and an unknown kind. Afterwards the tunnel list is
// still empty, and a share description holding only a remote is refused as well.
TEST_F(DescribedTest, DescriptionsThatCannotBeShownAreRefusedAndAddNothing) {
  const struct {
    json description;
    std::string error;
  } cases[] = {
      {json::array(), "A tunnel description is a JSON object"},
      {json::parse("{\"registered\": {\"id\": \"x\", \"resumeToken\": \"r\"}}"),
       "A tunnel description's kind is \"http\", \"files\" or \"tcp\""},  // no kind
      {{{"kind", "http"}}, "Could not read the described tunnel's registration: registered without id"},
      {{{"kind", "ftp"}, {"registered", {{"id", "x"}, {"resumeToken", "r"}}}},
       "A tunnel description's kind is \"http\", \"files\" or \"tcp\""},
  };
  for (const auto& c : cases) {
    auto id = add_described_tunnel(state(), c.description);
    ASSERT_FALSE(id) << c.description.dump();
    EXPECT_EQ(id.error().to_string(), c.error) << c.description.dump();
  }
  EXPECT_TRUE(state().tunnels.empty());
  EXPECT_FALSE(add_described_share(state(), {{"remote", "db"}}));
  EXPECT_TRUE(state().shares.empty());
}

// A share's link is the server plus /@vardune/connect/ plus the code, using kServer unless the
// description names a server. remote, port and owner_online fill the forward, and this first share
// shows as Online.
TEST_F(DescribedTest, AShareLinksToTheSettingsServerUnlessItNamesOne) {
  auto id = add_described_share(state(), {{"code", "db-k3m9"}, {"remote", "db"}, {"port", 4004}, {"owner_online", true}});
  ASSERT_TRUE(id);
  const ShareView* share = state().find_share(*id);
  EXPECT_EQ(share->link, kServer + "/@vardune/connect/db-k3m9");
  EXPECT_EQ(share->forward, (ShareForward{.remote = "db", .port = 4004, .owner_online = true}));
  EXPECT_TRUE(share->status.is<ShareStatus::Online>());

  id = add_described_share(state(), {{"code", "x"}, {"server", "https://other.test"}});
  ASSERT_TRUE(id);
  EXPECT_EQ(state().find_share(*id)->link, "https://other.test/@vardune/connect/x");
}

}  // namespace
}  // namespace vardune::gui::testing
