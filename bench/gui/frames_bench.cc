// What the desktop window draws while it waits: the real program on a private X server with a
// notification area, so that the hot key hides the window as a person's tray desktop does.
//
// SpinnerShownAndHidden: the link page says "Contacting the server..." (a server that takes the
// connection and never answers) with its spinner turning; frames per second and the share of one
// core the program uses over 3 s with the window shown and the pointer away, over 3 s with the
// pointer moving across the window (as xdotool moves it, some hundred steps a second), then over
// 3 s after the window was hidden.
//
// RequestsShownAndHidden: an online tunnel's detail page while 200 visitors' requests go through
// the fake relay 25 ms apart; frames drawn and processor seconds used for them with the
// window shown, then for 200 more with the window hidden. After it is shown again the page counts
// all 400.
#include <benchmark/benchmark.h>

#include <array>
#include <sstream>
#include <string>
#include <thread>

#include "desktop/desktop.h"
#include "support/fake_relay.h"
#include "support/local_service.h"
#include "support/mute_server.h"

namespace vardune::gui {
namespace {

using namespace std::chrono_literals;

// Clicks the middle of the control the pages named `name`; false when it is not drawn.
bool click(testing::XServer& x, testing::Desktop& desktop, const std::string& name) {
  std::optional<std::array<float, 4>> rect;
  testing::eventually([&] {
    desktop.sync();
    std::istringstream answer(desktop.ask("where " + name));
    std::string word;
    std::array<float, 4> r{};
    if (answer >> word >> r[0] >> r[1] >> r[2] >> r[3]) rect = r;
    return rect.has_value();
  });
  if (!rect) return false;
  const testing::XServer::Geometry at = x.geometry(desktop.window());
  const int cx = at.x + static_cast<int>(((*rect)[0] + (*rect)[2]) / 2);
  const int cy = at.y + static_cast<int>(((*rect)[1] + (*rect)[3]) / 2);
  x.xdotool({"mousemove", std::to_string(cx), std::to_string(cy), "click", "1"});
  desktop.sync();
  return true;
}

bool shown_and_placed(testing::XServer& x, testing::Desktop& desktop) {
  return testing::eventually([&] {
    Window window = desktop.window();
    return window && x.viewable(window) && desktop.state("placed") == "1" && desktop.state("focused") == "1";
  });
}

// The value of `key` in the pages' state ("page-state").
std::string page_value(testing::Desktop& desktop, const std::string& key) {
  std::istringstream words(desktop.ask("page-state"));
  std::string word;
  while (words >> word) {
    if (word.rfind(key + "=", 0) == 0) return word.substr(key.size() + 1);
  }
  return "";
}

struct Use {
  double frames = 0, seconds = 0, cpu_seconds = 0;
};

// Frames drawn and processor time used while `wait` runs.
template <class F>
Use measure(testing::Desktop& desktop, F wait) {
  const std::uint64_t frames = desktop.frames();
  const double cpu = desktop.process().cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  wait();
  Use use;
  use.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  use.frames = static_cast<double>(desktop.frames() - frames);
  use.cpu_seconds = desktop.process().cpu_seconds() - cpu;
  return use;
}

void SpinnerShownAndHidden(benchmark::State& bench) {
  vardune::testing::MuteServer server;
  testing::XServer x;
  if (!x.start_tray()) {
    bench.SkipWithError("no notification area");
    return;
  }
  testing::Desktop desktop(x);
  if (!shown_and_placed(x, desktop) || !click(x, desktop, "login-server")) {
    bench.SkipWithError("the link page never showed");
    return;
  }
  x.xdotool({"type", "--delay", "8", server.url()});
  if (!click(x, desktop, "login-submit") ||
      !testing::eventually([&] { return page_value(desktop, "login") == "contacting"; })) {
    bench.SkipWithError("the login never started");
    return;
  }
  x.xdotool({"mousemove", "0", "0"});
  const testing::XServer::Geometry at = x.geometry(desktop.window());
  Use shown, moving, hidden;
  for (auto _ : bench) {
    shown = measure(desktop, [] { std::this_thread::sleep_for(3s); });
    moving = measure(desktop, [&] {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; std::chrono::steady_clock::now() - start < 3s; ++i) {
        x.xdotool({"mousemove", std::to_string(at.x + 40 + (i * 7) % 300), std::to_string(at.y + 380 + (i * 3) % 200)});
      }
    });
    x.xdotool({"mousemove", "0", "0"});
    x.xdotool({"key", "super+shift+t"});
    testing::eventually([&] { return !x.viewable(desktop.window()); });
    hidden = measure(desktop, [] { std::this_thread::sleep_for(3s); });
  }
  bench.counters["shown_fps"] = shown.frames / shown.seconds;
  bench.counters["shown_cpu_percent"] = 100 * shown.cpu_seconds / shown.seconds;
  bench.counters["moving_fps"] = moving.frames / moving.seconds;
  bench.counters["moving_cpu_percent"] = 100 * moving.cpu_seconds / moving.seconds;
  bench.counters["hidden_fps"] = hidden.frames / hidden.seconds;
  bench.counters["hidden_cpu_percent"] = 100 * hidden.cpu_seconds / hidden.seconds;
}
BENCHMARK(SpinnerShownAndHidden)->Iterations(1)->Unit(benchmark::kSecond);

void RequestsShownAndHidden(benchmark::State& bench) {
  constexpr int kRequests = 200;
  // Apart enough that each request reaches an idle window, as a person's clicks through a page do.
  constexpr auto kApart = 25ms;
  fake::FakeRelay relay({.token = "device-token-1"});
  vardune::testing::LocalService web(vardune::testing::LocalService::Kind::kHttp);
  testing::XServer x;
  if (!x.start_tray()) {
    bench.SkipWithError("no notification area");
    return;
  }
  testing::Desktop desktop(x, {}, testing::linked_config(relay.url(), "device-token-1"));
  if (!shown_and_placed(x, desktop) || !click(x, desktop, "New tunnel") || !click(x, desktop, "nt-target")) {
    bench.SkipWithError("the new-tunnel page never showed");
    return;
  }
  x.xdotool({"type", "--delay", "8", std::to_string(web.port())});
  const auto registered = click(x, desktop, "Open") ? relay.wait_for_tunnel() : std::nullopt;
  if (!registered || !testing::eventually([&] { return page_value(desktop, "tunnel1").starts_with("online"); })) {
    bench.SkipWithError("the tunnel never came online");
    return;
  }
  desktop.ask("show-page detail 1");
  x.xdotool({"mousemove", "0", "0"});
  std::this_thread::sleep_for(4s);  // the "online" notice expires
  auto requests_seen = [&](int wanted) {
    return testing::eventually([&] { return page_value(desktop, "tunnel1").ends_with(":" + std::to_string(wanted)); }, 60s);
  };
  auto visits = [&] {
    for (int i = 0; i < kRequests; ++i) {
      vardune::testing::http_get(registered->visitor_port, "/hello");
      std::this_thread::sleep_for(kApart);
    }
  };
  Use shown, hidden;
  bool caught_up = false;
  for (auto _ : bench) {
    shown = measure(desktop, [&] {
      visits();
      requests_seen(kRequests);
    });
    x.xdotool({"key", "super+shift+t"});
    testing::eventually([&] { return !x.viewable(desktop.window()); });
    hidden = measure(desktop, [&] {
      visits();
      requests_seen(2 * kRequests);
    });
    x.xdotool({"key", "super+shift+t"});
    caught_up = testing::eventually([&] { return x.viewable(desktop.window()); }) && requests_seen(2 * kRequests);
  }
  bench.counters["shown_frames"] = shown.frames;
  bench.counters["shown_cpu_s"] = shown.cpu_seconds;
  bench.counters["hidden_frames"] = hidden.frames;
  bench.counters["hidden_cpu_s"] = hidden.cpu_seconds;
  bench.counters["caught_up"] = caught_up ? 1 : 0;
}
BENCHMARK(RequestsShownAndHidden)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vardune::gui
