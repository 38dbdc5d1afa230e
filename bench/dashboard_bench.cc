// One dashboard frame with full tables: what each 200 ms tick costs before the terminal library
// sends the changed cells.
#include <benchmark/benchmark.h>

#include "tui/draw.h"

namespace {

using namespace vardune;

tui::App full_app(bool is_tcp) {
  tui::Effects fx;
  fx.copy = [](std::string_view) { return Status(Error("no clipboard")); };
  tui::App app("https://relay.example", "ann", "127.0.0.1:3000", std::nullopt, is_tcp, fx);
  tunnel::TunnelInfo info;
  info.id = "t1";
  info.url = "https://t1.relay.example";
  tui::handle_event(app, tunnel::TunnelEvent::Online{info});
  for (int i = 0; i < 600; ++i) {
    if (is_tcp) {
      tunnel::ConnectionLog log;
      log.key = "k" + std::to_string(i);
      log.protocol = "tcp";
      log.ip = "198.51.100.7";
      log.open = i % 2 == 0;
      log.bytes_in = 1234 * i;
      log.bytes_out = 99 * i;
      log.duration = 1000 + i;
      tui::handle_event(app, tunnel::TunnelEvent::Connection{log});
    } else {
      tunnel::RequestLog log;
      log.method = "GET";
      log.path = "/assets/app-" + std::to_string(i) + ".js";
      log.status = i % 7 == 0 ? 404 : 200;
      log.duration = static_cast<std::uint64_t>(i % 97);
      log.ip = "198.51.100.7";
      tui::handle_event(app, tunnel::TunnelEvent::Request{log});
    }
  }
  return app;
}

void BM_DashboardFrame(benchmark::State& state) {
  tui::App app = full_app(state.range(0) != 0);
  tui::Buffer buf(120, 40);
  for (auto _ : state) {
    // As the dashboard loop does: one buffer, blanked for each frame.
    buf.reset(120, 40);
    tui::draw(buf, app, tui::Clock::now());
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_DashboardFrame)->ArgName("tcp")->Arg(0)->Arg(1);

}  // namespace
