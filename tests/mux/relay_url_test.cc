/*
 * Table-driven check of how relay_ws_url turns a server address into its websocket URL, with each
 * case pairing an input, the expected URL and the rule it shows.
 */
#include "mux/relay_url.h"

#include <gtest/gtest.h>

namespace vardune::mux {
namespace {

TEST(RelayWsUrlTest, DerivesTheWebsocketUrl) {
  struct Case {
    const char* server;
    const char* want;
    const char* why;
  } cases[] = {
      {"https://10.1.2.3/", "wss://10.1.2.3/@vardune/ws", "https becomes wss"},
      {"http://10.1.2.3:8080///", "ws://10.1.2.3:8080/@vardune/ws", "every trailing slash goes"},
      {"https://10.1.2.3/base", "wss://10.1.2.3/base/@vardune/ws", "a path stays in front"},
      {"http://10.1.2.3/?u=http://x", "ws://10.1.2.3/?u=http://x/@vardune/ws", "only the first http:// changes"},
      {"HTTPS://10.1.2.3", "HTTPS://10.1.2.3/@vardune/ws", "the scheme test is case-sensitive"},
      {"", "/@vardune/ws", "nothing to change"},
  };
  // EXPECT_EQ keeps going after a mismatch, so every case runs, and the streamed reason names the
  // broken rule.
  for (const auto& c : cases) EXPECT_EQ(relay_ws_url(c.server), c.want) << c.why;
}

}  // namespace
}  // namespace vardune::mux
