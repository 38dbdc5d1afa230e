// A route tunnel through the fake relay: a folder route and an address route reached by
// prefix, the way `vardune http PORT --route /files=DIR` runs.
#include <gtest/gtest.h>

#include <future>

#include "base/runtime.h"
#include "support/fake_target.h"
#include "serve/loopback.h"
#include "support/fake_relay.h"
#include "support/settings_home.h"
#include "tunnel/local.h"
#include "tunnel/session.h"
#include "support/test_env.h"

namespace vardune::tunnel {
namespace {

using namespace std::chrono_literals;

TEST(RouteTunnelEndToEndTest, FolderAndAddressRoutesThroughTheRelay) {
  // The settings home points at the fake relay with the token tok. This gives run_session a relay
  // to register the tunnel with.
  fake::FakeRelay relay;
  const testing::SettingsHome home(relay.url(), "tok");

  testing::write_file(home.dir() / "site" / "hello.txt", "hello from the folder");
  testing::FakeTarget api(testing::FakeTarget::answering(
      "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nfrom api"));
  spec::TunnelSpec spec;
  // The folder serves /, and the fake API serves /api. The API is expected to see the full path,
  // because an address route keeps its prefix.
  spec.target = spec::Routes{{{spec::Folder{(home.dir() / "site").string()}, "/"},
                        {spec::TargetAddr{"127.0.0.1", api.port(), false}, "/api"}}};

  Runtime rt(4);
  auto side = rt.block_on(prepare_local(spec));
  ASSERT_TRUE(side.ok()) << side.error().to_string();
  auto [stop_tx, stop] = signals::stop_signal();
  auto [events_tx, events] = unbounded_channel<TunnelEvent>();
  std::promise<Status> done;
  // The coroutine writes the session's final status into the promise. The test thread can then
  // wait for it with a time-out instead of joining the runtime.
  auto run = [](LocalSide* side, UnboundedSender<TunnelEvent> tx, signals::StopSignal stop,
                std::promise<Status>* done) -> boost::asio::awaitable<void> {
    SessionOptions options;
    // The two-second goodbye_timeout keeps the session's end well inside the 20 s wait below.
    options.goodbye_timeout = 2s;
    done->set_value(co_await run_session(side->spec, side->target, std::move(tx), std::move(stop), options));
  };
  Task session = spawn(rt.executor(), run(&*side, std::move(events_tx), std::move(stop), &done));

  // wait_for_tunnel yields the visitor port that the relay opened for the registered tunnel, or
  // nothing if no tunnel arrived.
  const auto tunnel = relay.wait_for_tunnel();
  ASSERT_TRUE(tunnel.has_value());
  EXPECT_TRUE(testing::exchange(tunnel->visitor_port, "GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n")
                  .ends_with("\r\n\r\nhello from the folder"));
  EXPECT_TRUE(testing::exchange(tunnel->visitor_port, "GET /api/v1 HTTP/1.1\r\nHost: x\r\n\r\n")
                  .ends_with("\r\n\r\nfrom api"));
  // Only the /api request reached the fake API, and it arrived with its prefix kept.
  ASSERT_EQ(api.heads().size(), 1u);
  EXPECT_TRUE(api.heads()[0].starts_with("GET /api/v1 HTTP/1.1\r\n"));

  // Setting the stop signal should end run_session with an ok status within 20 s. The file server
  // from prepare_local is aborted on its own afterwards.
  stop_tx.set();
  auto ended = done.get_future();
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(ended.get().ok());
  side->server_task.abort();
}

}  // namespace
}  // namespace vardune::tunnel
