// The local side of folder and route tunnels: what prepare_local starts and hands back.
#include <gtest/gtest.h>

#include <thread>

#include "base/runtime.h"
#include "serve/loopback.h"
#include "tunnel/local.h"

namespace vardune::tunnel {
namespace {

// Polls up to 200 times, 5 ms apart, which is about a second, because an aborted server task
// closes its listener on its own time. Returns false if the port still accepts connections after
// that.
bool refused_soon(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    if (testing::refused(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(LocalSideTest, FolderGetsAFileServerUntilItsTaskIsAborted) {
  Runtime rt(4);
  testing::TempDir dir;
  testing::write_file(dir.path() / "a.txt", "served");
  spec::TunnelSpec spec;
  spec.target = spec::Folder{dir.str()};
  // For a Folder target, prepare_local starts a file server on a loopback port. It also rewrites
  // the spec's target to that address, which the check on spec.target below confirms.
  auto side = rt.block_on(prepare_local(spec));
  ASSERT_TRUE(side.ok()) << side.error().to_string();
  EXPECT_EQ(side->target.host, "127.0.0.1");
  EXPECT_FALSE(side->target.tls);
  EXPECT_EQ(side->display, dir.str() + " (static files)");
  EXPECT_EQ(side->spec.target, spec::Target(side->target));
  EXPECT_TRUE(testing::exchange(side->target.port, "GET /a.txt HTTP/1.1\r\n\r\n").ends_with("\r\n\r\nserved"));
  // Aborting server_task is what stops the file server. Its port is then expected to refuse
  // connections.
  side->server_task.abort();
  EXPECT_TRUE(refused_soon(side->target.port));
}

TEST(LocalSideTest, FolderForATcpTunnelIsRefusedBeforeAnythingStarts) {
  Runtime rt(1);
  testing::TempDir dir;
  spec::TunnelSpec spec;
  spec.kind = "tcp";
  spec.target = spec::Folder{dir.str()};
  // A tcp tunnel with a Folder target fails with this message.
  auto side = rt.block_on(prepare_local(spec));
  ASSERT_FALSE(side.ok());
  EXPECT_EQ(side.error().to_string(), "`vardune tcp` needs a port or host:port, not a directory");
}

TEST(LocalSideTest, RoutesGetTheRouterAndAbortingItStopsEverything) {
  Runtime rt(4);
  testing::TempDir dir;
  testing::write_file(dir.path() / "doc.txt", "docs");
  spec::TunnelSpec spec;
  // The main target, at port 1, is never contacted in this test. Only the /docs folder route is
  // used.
  spec.target = spec::Routes{{{spec::TargetAddr{"127.0.0.1", 1, false}, "/"}, {spec::Folder{dir.str()}, "/docs"}}};
  auto side = rt.block_on(prepare_local(spec));
  ASSERT_TRUE(side.ok()) << side.error().to_string();
  // The display text names the main target and counts the other routes, which here is one.
  EXPECT_EQ(side->display, "127.0.0.1:1 +1 routes");
  EXPECT_EQ(side->target.host, "127.0.0.1");
  EXPECT_TRUE(testing::exchange(side->target.port, "GET /docs/doc.txt HTTP/1.1\r\n\r\n").ends_with("\r\n\r\ndocs"));
  side->server_task.abort();
  EXPECT_TRUE(refused_soon(side->target.port));

  // A missing folder in any route fails the whole preparation. The error text starts with the
  // folder's path, followed by the reason the directory could not be read.
  spec.target = spec::Routes{{{spec::TargetAddr{"127.0.0.1", 1, false}, "/"}, {spec::Folder{dir.str() + "/missing"}, "/x"}}};
  auto failed = rt.block_on(prepare_local(spec));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().to_string().starts_with("Cannot read directory " + dir.str() + "/missing: "));
}

}  // namespace
}  // namespace vardune::tunnel
