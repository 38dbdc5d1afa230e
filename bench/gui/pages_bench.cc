// What a busy desktop window costs: the time to lay out and draw one frame of a tunnel's detail
// page holding a full request log (500 rows, of which the newest 100 are drawn), on a toolkit
// context and in the real program; and the frames the real program draws while nothing changes
// with three online tunnels of 500 rows each, or on a linked device's tunnel list (the goal is
// none: the window sleeps until something happens).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/headless.h"
#include "desktop/still_window.h"
#include "gui/app.h"
#include "gui/described.h"
#include "gui/pages/pages.h"
#include "support/demo_history.h"

namespace vardune::gui {
namespace {

using namespace std::chrono_literals;

using testing::NoJobs;
using testing::StillWindow;

void DetailFrame500Rows(benchmark::State& bench) {
  const auto home = std::filesystem::temp_directory_path() / "vardune-gui-bench";
  std::filesystem::create_directories(home);
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  testing::Headless toolkit;
  AppState state(std::make_shared<NoJobs>(), RepaintHandle());
  auto [shell_tx, shell_rx] = unbounded_channel<ShellCommand>();
  StillWindow window;
  App app(window, state, shell_rx, true);
  const auto id = *add_described_tunnel(state, vardune::testing::demo_tunnel("http", 500, "http-1"));
  state.page = Page::Detail{id};
  for (auto _ : bench) {
    toolkit.frame([&] { page_scroll_area(app, window, app.effects); });
  }
  bench.counters["rows_drawn"] = 100;
}
BENCHMARK(DetailFrame500Rows)->Unit(benchmark::kMillisecond);

// The real program on a private X server: frames drawn in two quiet seconds.
void IdleFramesThreeTunnels(benchmark::State& bench) {
  testing::XServer x;
  testing::Desktop desktop(x, {}, testing::linked_config("http://127.0.0.1:9"));
  for (int i = 1; i <= 3; ++i) {
    desktop.ask(vardune::testing::add_tunnel_command(vardune::testing::demo_tunnel("http", 500, "http-" + std::to_string(i))));
  }
  desktop.ask("show-page detail 1");
  desktop.sync();
  std::this_thread::sleep_for(1s);  // the start-up's own work (server check, first scan) settles
  std::uint64_t idle = 0;
  for (auto _ : bench) {
    const std::uint64_t before = desktop.frames();
    std::this_thread::sleep_for(2s);
    // "frames" itself draws nothing: it is answered off the UI thread.
    idle = desktop.frames() - before;
  }
  bench.counters["frames_while_idle"] = static_cast<double>(idle);
}
BENCHMARK(IdleFramesThreeTunnels)->Iterations(1)->Unit(benchmark::kSecond);

// Listening sockets on 127.0.0.1 in the range the tunnel list offers, as a busy machine has.
std::vector<int> listen_on_many(int count) {
  std::vector<int> fds;
  for (int port = 12000; port < 32000 && static_cast<int>(fds.size()) < count; ++port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0) {
      fds.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  return fds;
}

// A linked device's tunnel list left alone for 30 s, with the argument's number of further
// listening ports on the machine (which stay the same all along): frames drawn and the share of
// one core the program used. The goal is no frame at all, since nothing on screen changes.
void IdleLinkedTunnelList30s(benchmark::State& bench) {
  const std::vector<int> ports = listen_on_many(static_cast<int>(bench.range(0)));
  testing::XServer x;
  testing::Desktop desktop(x, {}, testing::linked_config("http://127.0.0.1:9"));
  desktop.sync();
  std::this_thread::sleep_for(5s);  // the start-up's own work (server check, first scan) settles
  std::uint64_t frames = 0;
  double cpu = 0;
  for (auto _ : bench) {
    const std::uint64_t before = desktop.frames();
    const double used = desktop.process().cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(30s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    frames = desktop.frames() - before;
    cpu = 100 * (desktop.process().cpu_seconds() - used) / seconds;
  }
  for (int fd : ports) ::close(fd);
  bench.counters["listening"] = static_cast<double>(ports.size());
  bench.counters["frames_in_30s"] = static_cast<double>(frames);
  bench.counters["cpu_percent"] = cpu;
}
BENCHMARK(IdleLinkedTunnelList30s)->Arg(0)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond);

// The real program drawing a page on a private X server, one forced frame per iteration: the
// time the program took to build the frame (logic, layout, draw lists) and to have OpenGL finish
// the picture (here Mesa's software renderer, so this part stands for the renderer, not for us).
// Argument 0 is the settings page for comparison, 1 the detail page of a tunnel with 500 requests.
void RealFrame(benchmark::State& bench) {
  testing::XServer x;
  testing::Desktop desktop(x, {}, testing::linked_config("http://127.0.0.1:9"));
  desktop.ask(vardune::testing::add_tunnel_command(vardune::testing::demo_tunnel("http", 500, "http-1")));
  desktop.ask(bench.range(0) == 1 ? "show-page detail 1" : "show-page settings");
  desktop.sync();
  double build = 0, render = 0;
  for (auto _ : bench) {
    desktop.sync();
    std::istringstream cost(desktop.ask("frame-cost"));
    std::string word;
    double b = 0, r = 0;
    cost >> word >> b >> r;
    build += b;
    render += r;
  }
  const double n = static_cast<double>(bench.iterations());
  bench.counters["build_ms"] = build / n / 1000;
  bench.counters["render_ms"] = render / n / 1000;
}
BENCHMARK(RealFrame)->Arg(0)->Arg(1)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vardune::gui

BENCHMARK_MAIN();
