/*
 * Checks the tunnel list page's helpers: whether stored settings and environment overrides count
 * as a linked device, how a card names a tunnel and builds its link line, which listening ports
 * are still unshared, and which kind of tunnel a listening port opens as. Most cases run on the
 * StateTest fixture. They start tunnels through the state and deliver Online events through its
 * results channel, as a job would, so the helpers see the TunnelView entries the state really
 * keeps.
 */
#include "gui/pages/tunnel_list.h"

#include <gtest/gtest.h>

#include "state_fixture.h"

namespace vardune::gui::testing {
namespace {

using vardune::testing::SettingsHome;

// The table shows that only the server may come from the environment. A token override alone
// leaves a config without a stored token unlinked, and a server override of only blanks counts as
// no server.
TEST(TunnelListLinked, NeedsAStoredTokenAndAServer) {
  SettingsHome home;
  struct Case {
    std::optional<std::string> server_url, token, env_server, env_token;
    bool linked;
    const char* why;
  } cases[] = {
      {"https://relay.test", "tok", {}, {}, true, "both stored"},
      {{}, "tok", "https://env.test", {}, true, "the server override counts"},
      {"https://relay.test", {}, {}, "tok", false, "a token override does not count"},
      {{}, "tok", {}, {}, false, "a token without any server"},
      {{}, {}, {}, {}, false, "nothing at all"},
      {{}, "tok", "   ", {}, false, "a blank override is no server"},
  };
  // Both variables are set on every pass, so each case decides its own overrides.
  for (const auto& c : cases) {
    home.set("VARDUNE_SERVER", c.env_server);
    home.set("VARDUNE_TOKEN", c.env_token);
    config::Config config;
    config.server_url = c.server_url;
    config.device_token = c.token;
    EXPECT_EQ(is_linked(config), c.linked) << c.why;
  }
}

class TunnelListTest : public StateTest {
 protected:
  // Sends the Online event and drains it at once, then looks the view up again, so the returned
  // view already holds the granted info.
  TunnelView& online(std::uint64_t id, tunnel::TunnelInfo info) {
    deliver(GuiMsg::Tunnel{id, tunnel::TunnelEvent::Online{std::move(info)}});
    return *state().find_tunnel(id);
  }
};

TEST_F(TunnelListTest, CardsNameTheGrantOnceThereIsOneAndCountTheOnlineOnes) {
  // An empty list still yields a full summary, not an empty string.
  EXPECT_EQ(online_summary(state().tunnels), "0 of 0 online");
  const auto waiting = start_http(3000);
  const auto granted = start_http(4000);
  online(granted, {.id = "web", .url = "https://web.relay.test"});

  const TunnelView& first = *state().find_tunnel(waiting);
  EXPECT_EQ(online_summary(state().tunnels), "1 of 2 online");
  // Before any grant the card falls back to the target's host:port, and the link line shows
  // "connecting..." where the URL would go.
  EXPECT_EQ(display_name(first), "127.0.0.1:3000");
  EXPECT_EQ(card_link_line(first, kServer), "connecting...  ·  127.0.0.1:3000");
  const TunnelView& second = *state().find_tunnel(granted);
  EXPECT_EQ(display_name(second), "web");
  EXPECT_EQ(card_link_line(second, kServer), "https://web.relay.test  ·  127.0.0.1:4000");
}

// A tcp grant with a share code but no url. The link line is built as the server, then
// "/@vardune/connect/", then the code, the same form share_url produces.
TEST_F(TunnelListTest, ATcpShareWithoutAnyUrlLinksToTheServersConnectPage) {
  spec::TunnelSpec spec;
  spec.target = spec::TargetAddr{.host = "127.0.0.1", .port = 5432};
  spec.kind = "tcp";
  const auto id = state().start_tunnel(TunnelKind::kTcp, spec);
  const auto& view = online(id, {.id = "db", .share_code = "db-abc"});
  EXPECT_EQ(card_link_line(view, kServer), "https://relay.test/@vardune/connect/db-abc  ·  127.0.0.1:5432");
  EXPECT_EQ(kind_word(view.kind), "tcp");
  EXPECT_EQ(kind_word(TunnelKind::kFolder), "files");
  EXPECT_EQ(kind_word(TunnelKind::kHttp), "http");
}

// 13000 and 30000 contain the digits of 3000, but only an exact port match hides a listing. With
// no tunnels at all, every listening port is returned.
TEST_F(TunnelListTest, APortServedByATunnelLeavesTheListingButItsLookalikesStay) {
  start_http(3000);
  const std::vector<ListeningPort> listening = {
      {"node", 3000, 1}, {"node", 13000, 2}, {"python3", 30000, 3}, {"postgres", 5432, 4}};
  const auto left = unshared_ports(listening, state().tunnels);
  std::vector<std::uint16_t> ports;
  for (const auto& p : left) ports.push_back(p.port);
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{13000, 30000, 5432}));
  EXPECT_EQ(unshared_ports(listening, {}).size(), listening.size());
}

TEST(TunnelListOpen, AWellKnownServiceOpensAsTcpAnythingElseAsHttp) {
  struct Case {
    const char* process;
    TunnelKind kind;
    const char* kind_text;
  } cases[] = {
      {"postgres", TunnelKind::kTcp, "tcp"},
      {"node", TunnelKind::kHttp, "http"},
  };
  for (const auto& c : cases) {
    // Both processes listen on the same port 5432, so only the process name picks the kind.
    // Everything else in the spec stays at its default: a loopback target without TLS, default
    // access, no shape, and no name, http mode or keep-host.
    const auto start = listening_port_tunnel({c.process, 5432, 7});
    EXPECT_EQ(start.kind, c.kind) << c.process;
    EXPECT_EQ(start.spec.kind, c.kind_text) << c.process;
    EXPECT_EQ(listening_kind_word(c.process), c.kind_text) << c.process;
    EXPECT_EQ(start.spec.target, spec::Target(spec::TargetAddr{.host = "127.0.0.1", .port = 5432, .tls = false}));
    EXPECT_EQ(start.spec.access, spec::Access{});
    EXPECT_TRUE(start.spec.shape.is_none());
    EXPECT_FALSE(start.spec.name || start.spec.http_mode || start.spec.keep_host) << c.process;
  }
}

}  // namespace
}  // namespace vardune::gui::testing
