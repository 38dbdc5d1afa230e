// Preparing a tunnel's local side.
#include "tunnel/local.h"

#include <gtest/gtest.h>

#include "base/runtime.h"

namespace vardune::tunnel {
namespace {

// For both kinds an address target passes through unchanged. The display URL uses https because
// the TLS flag is set, and no local server task is started.
TEST(PrepareLocalTest, AnAddressIsUsedAsItIs) {
  Runtime rt(1);
  for (const char* kind : {"http", "tcp"}) {
    spec::TunnelSpec spec;
    spec.kind = kind;
    spec.name = "n";
    spec.target = spec::TargetAddr{"localhost", 8443, true};
    auto side = rt.block_on(prepare_local(spec));
    ASSERT_TRUE(side.ok()) << kind;
    EXPECT_EQ(side->target, (spec::TargetAddr{"localhost", 8443, true})) << kind;
    EXPECT_EQ(side->spec, spec) << kind;
    EXPECT_EQ(side->display, "https://localhost:8443") << kind;
    EXPECT_FALSE(side->server_task) << kind;
  }
}

// Refused before anything is started, with the message that names the command and what it needs.
TEST(PrepareLocalTest, AFolderCannotBeATcpTunnel) {
  Runtime rt(1);
  spec::TunnelSpec spec;
  spec.kind = "tcp";
  spec.target = spec::Folder{"."};
  auto side = rt.block_on(prepare_local(spec));
  ASSERT_FALSE(side.ok());
  EXPECT_EQ(side.error().to_string(), "`vardune tcp` needs a port or host:port, not a directory");
}

}  // namespace
}  // namespace vardune::tunnel
