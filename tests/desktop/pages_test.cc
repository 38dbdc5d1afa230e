// The desktop's pages as a person uses them: the real program on a private X server, linked to
// the fake relay or the fake server API, driven with clicks and typing, and checked on screen and
// in the fakes' logs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include "config/config.h"
#include "connect/share_link.h"
#include "desktop/page_driver.h"
#include "support/closed_port.h"
#include "support/demo_history.h"
#include "support/fake_api.h"
#include "support/fake_relay.h"
#include "support/local_service.h"
#include "support/temp_dir.h"

namespace vardune::gui::testing {
namespace {

namespace fs = std::filesystem;
using vardune::fake::FakeRelay;
using vardune::testing::add_share_command;
using vardune::testing::add_tunnel_command;
using vardune::testing::ApiReply;
using vardune::testing::demo_share;
using vardune::testing::demo_tunnel;
using vardune::testing::FakeApi;
using vardune::testing::LocalService;

constexpr const char* kToken = "device-token-1";

// A loopback TCP connection; -1 when it could not be made.
int connect_local(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Sends `request` and reads until the peer closes (or `until` has arrived when given).
std::string exchange(std::uint16_t port, const std::string& request, const std::string& until = "") {
  int fd = connect_local(port);
  if (fd < 0) return "(no connection)";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  while (until.empty() || answer.find(until) == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// A listening socket on 127.0.0.1, as a local service would have. The window offers only ports
// below the system's ephemeral range (a port of 0 would land in it), so one is picked there.
class Listener {
 public:
  Listener() {
    std::random_device seed;
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(pick(seed)));
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 4) == 0) {
        port_ = ntohs(address.sin_port);
      } else {
        ::close(fd_);
        fd_ = -1;
      }
    }
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
    if (owner_ > 0) {
      ::kill(owner_, SIGKILL);
      ::waitpid(owner_, nullptr, 0);
    }
  }
  std::uint16_t port() const { return port_; }

  // Gives the socket to a child process called `name` (as a web server of the user's would be),
  // so that the window names it so.
  void hand_to_process(const char* name) {
    owner_ = ::fork();
    if (owner_ == 0) {
      ::prctl(PR_SET_NAME, name);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) ::pause();
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  pid_t owner_ = -1;
};

std::string clipboard(XServer& x) {
  Child xclip({"xclip", "-o", "-selection", "clipboard"}, {"DISPLAY=" + x.name()}, true);
  std::string text;
  while (auto line = xclip.read_line()) text += (text.empty() ? "" : "\n") + *line;
  xclip.wait();
  return text;
}

// What a QR code on screen says: the window's area `part` (window coordinates, the code with
// its light margin) read by zbarimg; empty when nothing could be read.
std::string decode_qr(const Screen& screen, const XServer::Geometry& window, const XServer::Geometry& part) {
  Screen cut;
  cut.width = part.width;
  cut.height = part.height;
  for (int y = 0; y < part.height; ++y) {
    for (int x = 0; x < part.width; ++x) {
      const Screen::Pixel p = screen.at(window.x + part.x + x, window.y + part.y + y);
      cut.rgb.insert(cut.rgb.end(), {static_cast<std::uint8_t>(p.r), static_cast<std::uint8_t>(p.g),
                                     static_cast<std::uint8_t>(p.b)});
    }
  }
  const fs::path file = fs::temp_directory_path() / ("vardune-qr-" + std::to_string(::getpid()) + ".png");
  if (!cut.write_png(file)) return "";
  Child zbar({"zbarimg", "--raw", "-q", file.string()}, {}, true);
  std::string text;
  while (auto line = zbar.read_line()) text += (text.empty() ? "" : "\n") + *line;
  zbar.wait();
  fs::remove(file);
  return text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of tunnel `id` in page-state, "STATUS:NAME:REQUESTS".
struct TunnelLine {
  std::string status, name;
  std::uint64_t requests = 0;
};
std::optional<TunnelLine> tunnel_line(PageDriver& page, std::uint64_t id) {
  const std::string value = page.value("tunnel" + std::to_string(id));
  const auto first = value.find(':'), last = value.rfind(':');
  if (first == std::string::npos || last == first) return std::nullopt;
  return TunnelLine{value.substr(0, first), value.substr(first + 1, last - first - 1), std::stoull(value.substr(last + 1))};
}

TEST(Pages, AnUnlinkedDeviceLinksWithAnApiKeyAndThenListsItsTunnels) {
  FakeApi api;
  api.serve_account("key-1");
  XServer x;
  Desktop desktop(x);
  PageDriver page(x, desktop);
  ASSERT_TRUE(page.shown());
  EXPECT_EQ(page.value("linked"), "0");
  ASSERT_TRUE(page.where("login-server")) << "the link page stands in for the tunnel list";
  EXPECT_FALSE(page.where("New tunnel", 300ms));

  ASSERT_TRUE(page.click("login-mode"));  // "Use an API key instead"
  ASSERT_TRUE(page.type_into("login-server", api.url()));
  ASSERT_TRUE(page.type_into("login-key", "key-1"));
  page.key("Return");  // Enter in the key field submits the form

  ASSERT_TRUE(page.wait_for("linked", "1")) << page.page_state("login-error");
  EXPECT_TRUE(page.wait_for_text("notices", "Linked to Test relay as ada"));
  ASSERT_TRUE(page.where("New tunnel")) << "the tunnel list replaces the link page";
  const auto whoami = api.requests("/whoami");
  ASSERT_FALSE(whoami.empty());
  EXPECT_EQ(whoami.front().authorization, "Bearer key-1");
  EXPECT_NE(read_file(desktop.home() / "config" / "vardune" / "config.json").find(api.url()), std::string::npos);
}

// Browser mode: the code shows with the approval page opened once by itself, "Open approval page"
// opens it again, Cancel returns to the form, and a login approved in the browser links.
TEST(Pages, ABrowserLoginShowsItsCodeCancelsAndLinksOnceApproved) {
  FakeApi api;
  api.on("/info", ApiReply{200, std::string(vardune::testing::kTestServerInfo)});
  api.on("/auth/device/create", ApiReply{200, R"({"code":"WXYZ-1234","pollToken":"p","handoffUrl":"http://approve.test/x"})"});
  api.on("/auth/device/poll", ApiReply{200, R"({"status":"pending"})"});
  api.on("/whoami", ApiReply{200, R"({"username":"ada"})", "Bearer dev"});
  XServer x;
  Desktop desktop(x);
  PageDriver page(x, desktop);
  ASSERT_TRUE(page.shown());

  ASSERT_TRUE(page.type_into("login-server", api.url()));
  ASSERT_TRUE(page.click("login-submit"));  // "Continue"
  ASSERT_TRUE(page.wait_for("login", "approval")) << page.page_state("login-error");
  const auto code = page.where("login-code");
  ASSERT_TRUE(code);
  const Screen approval = page.screen();
  EXPECT_TRUE(page.shows_colour(approval, *code, solid(PRIMARY), 30)) << "the code stands out";
  keep(approval, "page-link-approval.png", page.area());
  EXPECT_EQ(page.page_state("opened"), "http://approve.test/x") << "opened by itself, once";
  ASSERT_TRUE(page.click("Open approval page"));
  EXPECT_TRUE(page.wait_for_text("opened", "http://approve.test/x http://approve.test/x"));
  ASSERT_TRUE(page.click("login-cancel"));
  EXPECT_TRUE(page.wait_for("login", "form"));
  EXPECT_TRUE(page.where("login-submit"));

  api.on("/auth/device/poll", ApiReply{200, R"({"status":"authorized","token":"dev"})"});
  ASSERT_TRUE(page.click("login-submit"));
  ASSERT_TRUE(page.wait_for("linked", "1")) << page.page_state("login-error");
  EXPECT_NE(page.page_state("notices").find("This device is linked to 127.0.0.1"), std::string::npos)
      << page.page_state("notices");
  EXPECT_NE(read_file(desktop.home() / "config" / "vardune" / "config.json").find("\"device_token\": \"dev\""),
            std::string::npos);
  EXPECT_TRUE(page.where("New tunnel"));
}

TEST(Pages, ANewTunnelGoesOnlineCopiesItsLinkShowsRequestsAndReopensAfterStop) {
  FakeRelay relay({.token = kToken});
  LocalService web(LocalService::Kind::kHttp);
  XServer x;
  Desktop desktop(x, {}, linked_config(relay.url(), kToken));
  PageDriver page(x, desktop);
  ASSERT_TRUE(page.shown());

  ASSERT_TRUE(page.click("New tunnel"));
  ASSERT_TRUE(page.type_into("nt-target", std::to_string(web.port())));
  ASSERT_TRUE(page.click("Open"));
  ASSERT_TRUE(eventually([&] { return page.value("tunnel1").starts_with("connecting") || page.value("tunnel1").starts_with("online"); })) << page.page_state();
  ASSERT_TRUE(eventually([&] { return page.value("tunnel1").starts_with("online"); })) << page.page_state();
  const auto registered = relay.wait_for_tunnel();
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->target, "127.0.0.1:" + std::to_string(web.port()));
  EXPECT_TRUE(eventually([&] { return clipboard(x) == registered->url; })) << clipboard(x);

  // A visitor's request through the public address shows as a row with a green status.
  const std::string answer = exchange(registered->visitor_port, "GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_NE(answer.find("200"), std::string::npos) << answer;
  ASSERT_TRUE(eventually([&] {
    auto line = tunnel_line(page, 1);
    return line && line->requests == 1;
  }));
  const auto status = page.where("request-0-status");
  ASSERT_TRUE(status);
  const Screen screen = page.screen();
  EXPECT_TRUE(page.shows_colour(screen, *status, solid(GREEN))) << "a 200 is green";
  EXPECT_FALSE(page.shows_colour(screen, *status, solid(RED)));
  keep(screen, "pages-detail-online.png");

  // The buttons open the public address and the tunnel's page on the server.
  const std::string name = tunnel_line(page, 1)->name;
  ASSERT_TRUE(page.click("Open in browser"));
  ASSERT_TRUE(page.click("Dashboard"));
  EXPECT_TRUE(page.wait_for_text("opened", registered->url + " " + relay.url() + "/@vardune/tunnels/" + name));

  // "Copy" turns into the wider "Copied" and back by itself, with no input to wake the window.
  const auto copy = page.where("copy");
  ASSERT_TRUE(copy);
  const float copy_width = copy->x1 - copy->x0;
  ASSERT_TRUE(page.click("copy"));
  x.xdotool({"mousemove", "0", "0"});
  desktop.sync();
  // Asked without forcing a frame: only a frame the window draws on its own changes the answer.
  auto width_now = [&] {
    std::istringstream answer(desktop.ask("where copy"));
    std::string word;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    answer >> word >> x0 >> y0 >> x1 >> y1;
    return x1 - x0;
  };
  EXPECT_GT(width_now(), copy_width);
  EXPECT_TRUE(eventually([&] { return width_now() == copy_width; })) << "back to Copy after 1.6 s";
  EXPECT_EQ(clipboard(x), registered->url);

  // Stop, then Reopen from the notice: the same tunnel registers again.
  ASSERT_TRUE(page.click("Stop"));
  EXPECT_TRUE(page.wait_for("tunnels", "0"));
  // The stop's notice comes last (the "online" one may still be showing above it).
  const std::string notices = page.page_state("notices");
  ASSERT_TRUE(notices.ends_with(name + " stopped")) << notices;
  // A notice above it that expires between reading the list and the click would move the Reopen
  // button: click once the stop's notice, which stays longer, is the only one left.
  ASSERT_TRUE(eventually([&] { return page.page_state("notices") == name + " stopped"; })) << page.page_state("notices");
  EXPECT_EQ(desktop.state("page"), "tunnels");
  ASSERT_TRUE(page.click("reopen-0"));
  ASSERT_TRUE(eventually([&] { return page.value("tunnel2").starts_with("online"); })) << page.page_state();
  EXPECT_TRUE(relay.wait_for_tunnel([&](const fake::TunnelView& t) {
    return t.id != registered->id && t.target == registered->target && t.owner_link != 0;
  }));
}

TEST(Pages, FormErrorsShowInTheRedBoxInTheOrderOfTheChecks) {
  XServer x;
  Desktop desktop(x, {}, linked_config("http://127.0.0.1:9", kToken));
  PageDriver page(x, desktop);
  ASSERT_TRUE(page.shown());
  ASSERT_TRUE(page.click("New tunnel"));

  ASSERT_TRUE(page.click("Open"));
  EXPECT_TRUE(page.wait_for_text("nt-error", "Enter a port or host:port to share"));
  const auto box = page.where("nt-error");
  ASSERT_TRUE(box);
  const Screen screen = page.screen();
  EXPECT_TRUE(near(page.pixel(screen, static_cast<int>(box->x0) + 6, box->cy()), over(RED_TINT, PANEL_FILL)))
      << "the box is red-tinted";
  EXPECT_TRUE(page.shows_colour(screen, *box, solid(RED), 40)) << "its text is red";

  // A password is asked for before the target, which is still empty.
  ASSERT_TRUE(page.choose("access-mode", "access-Ask for a password", "nt-password"));
  ASSERT_TRUE(page.click("Open"));
  EXPECT_TRUE(page.wait_for_text("nt-error", "Enter a password, or pick another sign-in option"));

  ASSERT_TRUE(page.type_into("nt-password", "quokka4"));
  ASSERT_TRUE(page.type_into("nt-target", "ftp://box"));
  ASSERT_TRUE(page.click("Open"));
  EXPECT_TRUE(page.wait_for_text("nt-error", "Invalid target \"ftp://box\": ftp:// is not supported, use http:// or https://"));
  EXPECT_EQ(page.value("tunnels"), "0") << "nothing started";
  EXPECT_EQ(desktop.state("page"), "new-tunnel");
}

// Clicks `name` once it is scrolled into the page's view with the mouse wheel: a long list (a
// machine with many listening ports) puts rows below the window's bottom edge.
bool click_in_view(PageDriver& page, XServer& x, const std::string& name) {
  constexpr float kPageTop = 53, kPageBottom = kHeight - 8;
  for (int turn = 0; turn < 60; ++turn) {
    const auto at = page.where(name);
    if (!at) return false;
    if (at->y0 >= kPageTop && at->y1 <= kPageBottom) return page.click(name);
    const XServer::Geometry window = page.area();
    x.xdotool({"mousemove", std::to_string(window.x + kWidth / 2), std::to_string(window.y + kHeight / 2), "click",
               at->y1 > kPageBottom ? "5" : "4"});
  }
  return false;
}

TEST(Pages, ALocalListenerIsOfferedUntilATunnelSharesIt) {
  FakeRelay relay({.token = kToken});
  // More listening ports than the page has room for; the one shared is the highest of them, so
  // that its row is the last of the list.
  std::vector<std::unique_ptr<Listener>> listeners;
  for (int i = 0; i < 16; ++i) {
    listeners.push_back(std::make_unique<Listener>());
    ASSERT_NE(listeners.back()->port(), 0);
  }
  const auto highest = std::max_element(listeners.begin(), listeners.end(),
                                        [](const auto& a, const auto& b) { return a->port() < b->port(); });
  const std::string port = std::to_string((*highest)->port());
  XServer x;
  Desktop desktop(x, {}, linked_config(relay.url(), kToken));
  PageDriver page(x, desktop);
  ASSERT_TRUE(page.shown());

  ASSERT_TRUE(page.where("open-" + port)) << "listed under \"Listening on this machine\"";
  ASSERT_TRUE(click_in_view(page, x, "open-" + port));
  ASSERT_TRUE(page.wait_for("tunnels", "1"));
  EXPECT_EQ(desktop.state("page"), "detail");
  EXPECT_TRUE(relay.wait_for_tunnel([&](const fake::TunnelView& t) { return t.target == "127.0.0.1:" + port; }));

  ASSERT_TRUE(page.click("tab-Tunnels"));
  ASSERT_TRUE(page.where("tunnel-1"));
  EXPECT_FALSE(page.where("open-" + port, 300ms)) << "a shared port is not offered again";
  std::istringstream listed(page.page_state("listening"));
  std::string entry;
  while (listed >> entry) EXPECT_NE(entry, port);
}

// Opens a TCP tunnel of this very window to `port`: the share that a test joins.
std::optional<vardune::fake::TunnelView> open_share_here(PageDriver& page, FakeRelay& relay, std::uint16_t port) {
  if (!page.click("New tunnel") || !page.click("kind-TCP + UDP") || !page.type_into("nt-tcp", std::to_string(port)) ||
      !page.click("Open")) {
    return std::nullopt;
  }
  return relay.wait_for_tunnel();
}

// A port on 127.0.0.1 that the test holds (bound, not listening), so that no other program of the
// machine takes it, until the test gives it up for the program to use.
class HeldPort {
 public:
  // Close-on-exec: a program this test starts (the desktop itself) would hold the port otherwise.
  explicit HeldPort(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) release();
  }
  ~HeldPort() { release(); }
  bool held() const { return fd_ >= 0; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// GCC 12 cannot tell that std::optional runs HeldPort's destructor only after its constructor
// (-Wmaybe-uninitialized on fd_).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(Pages, TheConnectPageJoinsAShareAndOffersTheNextPortWhenItsOwnIsTaken) {
  FakeRelay relay({.token = kToken});
  // The share's port is the echo service's; the page then offers the port after it, which the test
  // holds until it joins there: another program of a busy machine may hold any port it does not.
  std::optional<LocalService> echo_service;
  std::optional<HeldPort> next_port;
  for (int attempt = 0; attempt < 20 && !(next_port && next_port->held()); ++attempt) {
    next_port.reset();
    echo_service.emplace(LocalService::Kind::kEcho);
    if (echo_service->port() < 65535) next_port.emplace(static_cast<std::uint16_t>(echo_service->port() + 1));
  }
  ASSERT_TRUE(next_port && next_port->held()) << "no echo service with a free port after its own";
  LocalService& echo = *echo_service;
  XServer x;
  Desktop desktop(x, {}, linked_config(relay.url(), kToken));
  PageDriver page(x, desktop);
  ASSERT_TRUE(page.shown());

  const auto shared = open_share_here(page, relay, echo.port());
  ASSERT_TRUE(shared);
  ASSERT_TRUE(eventually([&] { return page.value("tunnel1").starts_with("online"); })) << page.page_state();

  ASSERT_TRUE(page.click("tab-Connect"));
  const std::string bad = relay.url() + "/@vardune/connect/no";
  ASSERT_TRUE(page.type_into("connect-link", bad));
  page.key("Return");  // Enter in the link field submits
  const auto parsed = connect::parse_share_link(bad, std::nullopt);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(page.wait_for_text("connect-error", parsed.error().to_string()));

  ASSERT_TRUE(page.click("connect-link"));
  page.key("ctrl+a");
  page.key("BackSpace");
  ASSERT_TRUE(page.type_into("connect-link", shared->connect_url));
  ASSERT_TRUE(page.click("Connect"));
  // The share's own port is the echo service's, which is taken: the form comes back with the next.
  const std::string next = std::to_string(echo.port() + 1);
  ASSERT_TRUE(page.wait_for_text("connect-port", next)) << page.page_state("connect-error");
  EXPECT_EQ(page.page_state("connect-link"), shared->connect_url);
  EXPECT_NE(page.page_state("connect-error").find("already in use"), std::string::npos);

  next_port->release();
  ASSERT_TRUE(page.click("Connect"));
  ASSERT_TRUE(eventually([&] { return page.page_state().find("=" + next) != std::string::npos; }))
      << page.page_state() << "\n" << page.page_state("connect-error") << "\n" << page.page_state("notices");
  EXPECT_EQ(exchange(static_cast<std::uint16_t>(echo.port() + 1), "ping\n", "ping\n"), "ping\n");
}
#pragma GCC diagnostic pop

TEST(Pages, SettingsSwitchLaunchAtLoginSaveTheCertificateChoiceAndUnlink) {
  XServer x;
  ASSERT_TRUE(x.start_tray());
  Desktop desktop(x, {}, linked_config("http://127.0.0.1:9", kToken));
  PageDriver page(x, desktop);
  ASSERT_TRUE(page.shown());
  ASSERT_TRUE(page.click("tab-Settings"));

  const fs::path entry = desktop.home() / "config" / "autostart" / "vardune.desktop";
  ASSERT_TRUE(page.click("Launch at login"));
  EXPECT_TRUE(eventually([&] { return fs::exists(entry); })) << "the switch writes the autostart entry";
  EXPECT_NE(read_file(entry).find("gui --hidden"), std::string::npos);
  ASSERT_TRUE(page.click("Launch at login"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(entry); })) << "and removes it";

  const fs::path config = desktop.home() / "config" / "vardune" / "config.json";
  ASSERT_TRUE(page.click("settings-certificates"));
  EXPECT_TRUE(eventually([&] { return read_file(config).find("\"accept_invalid_certs\": true") != std::string::npos; }));

  ASSERT_TRUE(page.click("Unlink this device"));
  ASSERT_TRUE(page.wait_for("linked", "0"));
  EXPECT_EQ(read_file(config).find(kToken), std::string::npos);
  ASSERT_TRUE(page.click("tab-Tunnels"));
  EXPECT_TRUE(page.where("login-server")) << "the link page is back";
}

// A shown window linked to the fake relay, and a local web service to open tunnels to.
struct LinkedWindow {
  FakeRelay relay{{.token = kToken}};
  LocalService web{LocalService::Kind::kHttp};
  XServer x;
  Desktop desktop{x, {}, linked_config(relay.url(), kToken)};
  PageDriver page{x, desktop};

  // Opens a tunnel to the web service from the new-tunnel form (reached from the tunnel list)
  // and waits for it to come online as tunnel `id`.
  bool open_tunnel(std::uint64_t id) {
    if (!page.click("tab-Tunnels") || !page.click("New tunnel")) return false;
    // The form keeps what was typed for the last tunnel.
    if (id == 1 && !page.type_into("nt-target", std::to_string(web.port()))) return false;
    if (!page.click("Open")) return false;
    return eventually([&] { return page.value("tunnel" + std::to_string(id)).starts_with("online"); });
  }
};

TEST(Pages, UnlinkingStopsTheRunningTunnelsSoTheirAddressesGoDark) {
  LinkedWindow window;
  auto& [relay, web, x, desktop, page] = window;
  ASSERT_TRUE(page.shown());
  ASSERT_TRUE(window.open_tunnel(1)) << page.page_state();
  ASSERT_TRUE(window.open_tunnel(2)) << page.page_state();
  ASSERT_TRUE(eventually([&] { return relay.tunnels().size() == 2; }));
  const auto addresses = relay.tunnels();
  const std::string get = "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  for (const auto& t : addresses) EXPECT_NE(exchange(t.visitor_port, get).find("200"), std::string::npos);

  ASSERT_TRUE(page.click("tab-Settings"));
  ASSERT_TRUE(page.click("Unlink this device"));
  ASSERT_TRUE(page.wait_for("linked", "0"));
  EXPECT_EQ(page.value("tunnels"), "0");
  EXPECT_TRUE(page.wait_for_text("notices", "Device unlinked"));
  keep(page.screen(), "pages-unlinked-settings.png", page.area());
  EXPECT_TRUE(relay.log().wait_for_text("bye", 1)) << "each tunnel says goodbye";
  EXPECT_TRUE(eventually([&] { return relay.tunnels().empty(); })) << relay.tunnels().size() << " tunnels still public";
  for (const auto& t : addresses) EXPECT_EQ(exchange(t.visitor_port, get), "(no connection)") << t.id;
  ASSERT_TRUE(page.click("tab-Tunnels"));
  EXPECT_TRUE(page.where("login-server")) << "the link page";
  keep(page.screen(), "pages-unlinked-tunnels.png", page.area());
}

TEST(Pages, TunnelsBackAfterARelayRestartShowOneNoticeAndLeaveTheClipboard) {
  constexpr int kTunnels = 4;
  LinkedWindow window;
  auto& [relay, web, x, desktop, page] = window;
  ASSERT_TRUE(page.shown());
  for (int id = 1; id <= kTunnels; ++id) ASSERT_TRUE(window.open_tunnel(id)) << page.page_state();
  ASSERT_TRUE(page.click("tab-Tunnels"));
  std::vector<std::string> first_names;
  for (int id = 1; id <= kTunnels; ++id) first_names.push_back(tunnel_line(page, id)->name);
  // What the user copied since (the first tunnel's address, from its page): it must still be
  // there after the restart.
  const auto first = relay.tunnel(first_names[0]);
  ASSERT_TRUE(first);
  ASSERT_TRUE(page.click("tunnel-1"));
  ASSERT_TRUE(page.click("copy"));
  ASSERT_TRUE(eventually([&] { return clipboard(x) == first->url; })) << clipboard(x);
  ASSERT_TRUE(page.click("back"));
  ASSERT_TRUE(eventually([&] { return page.page_state("notices").empty(); })) << "the start notices go first";

  relay.set_replace_on_resume(true);
  relay.drop_connections();
  ASSERT_TRUE(eventually([&] {
    for (int id = 1; id <= kTunnels; ++id) {
      const auto line = tunnel_line(page, id);
      if (!line || line->status != "online" || line->name == first_names[id - 1]) return false;
    }
    return true;
  })) << page.page_state();
  EXPECT_EQ(page.page_state("notices"), "4 tunnels are back online with new links");
  keep(page.screen(), "pages-relay-restart-notice.png", page.area());
  EXPECT_EQ(clipboard(x), first->url);
}

TEST(Pages, BrowseWithoutAFolderPickerSaysToTypeThePath) {
  // A PATH with no dialog program on it, as on a fresh system.
  vardune::testing::TempDir bare("no-picker");
  XServer x;
  Desktop desktop(x, {}, linked_config("http://127.0.0.1:9", kToken), {"PATH=" + bare.path().string()});
  PageDriver page(x, desktop);
  ASSERT_TRUE(page.shown());
  ASSERT_TRUE(page.click("New tunnel"));
  ASSERT_TRUE(page.click("kind-Folder"));
  ASSERT_TRUE(page.click("Browse"));
  EXPECT_TRUE(page.wait_for_text("nt-folder-error",
                                 "No folder picker is installed (zenity or kdialog); type the path instead"));
  const auto line = page.where("nt-folder-error");
  ASSERT_TRUE(line);
  const auto field = page.where("nt-dir");
  ASSERT_TRUE(field);
  EXPECT_GT(line->y0, field->y1) << "under the folder field";
  const Screen screen = page.screen();
  EXPECT_TRUE(page.shows_colour(screen, *line, solid(RED), 40)) << "in the form's error colour";
  keep(screen, "pages-browse-without-picker.png", page.area());
  EXPECT_EQ(page.page_state("nt-error"), "") << "the red box above the cards stays for the checks of Open";
  // Browse is not left waiting for a dialog: after typing a path it can be pressed again.
  ASSERT_TRUE(page.type_into("nt-dir", "/srv/site"));
  ASSERT_TRUE(page.click("Browse"));
  EXPECT_TRUE(page.wait_for_text("nt-folder-error",
                                 "No folder picker is installed (zenity or kdialog); type the path instead"));
}

TEST(Pages, AHandedOverInviteLinksTheDeviceOnlyAfterLink) {
  FakeApi api;
  api.serve_account("invite-1");
  XServer x;
  Desktop desktop(x);
  PageDriver page(x, desktop);
  ASSERT_TRUE(page.shown());

  std::string encoded;
  for (char c : api.url()) encoded += c == ':' ? "%3A" : c == '/' ? "%2F" : std::string(1, c);
  EXPECT_EQ(desktop.run_again({"vardune://invite/invite-1?server=" + encoded}), 0);
  ASSERT_TRUE(page.wait_for("invite", "1"));
  ASSERT_TRUE(page.where("invite-link"));
  EXPECT_TRUE(api.requests("/whoami").empty()) << "nothing happens before the user says so";
  EXPECT_EQ(page.value("linked"), "0");

  ASSERT_TRUE(page.click("invite-link"));
  ASSERT_TRUE(page.wait_for("linked", "1"));
  EXPECT_EQ(page.value("invite"), "0");
  const auto whoami = api.requests("/whoami");
  ASSERT_FALSE(whoami.empty());
  EXPECT_EQ(whoami.front().authorization, "Bearer invite-1");
}

// A link as the registered link handler gets it from a web page: the code and the server, encoded.
std::string scheme_share_link(const std::string& code, const std::string& server) {
  std::string encoded;
  for (char c : server) encoded += c == ':' ? "%3A" : c == '/' ? "%2F" : std::string(1, c);
  return "vardune://connect/" + code + "?server=" + encoded;
}

// A web page's link reaches the window through `vardune gui LINK`: at the window's start, and
// handed over to the window that runs. The card names what joining would do; Cancel does none of
// it, and nothing reaches the server before an answer.
TEST(Pages, AShareLinkFromOutsideWaitsOnItsCardAndCancelChangesNothing) {
  FakeRelay relay({.token = kToken});
  const std::string host = "127.0.0.1:" + std::to_string(relay.port());
  const std::string link = scheme_share_link("db-abcdefghijklmnopqrstuvwxy", relay.url());
  XServer x;
  Desktop desktop(x, {link}, linked_config(relay.url(), kToken));
  PageDriver page(x, desktop);
  ASSERT_TRUE(page.shown());
  ASSERT_TRUE(page.wait_for("share-card", "1")) << page.page_state();
  ASSERT_TRUE(page.where("share-join"));
  EXPECT_EQ(page.page_state("share-prompt"), "Join the share db on " + host + "?");
  keep(page.screen(), "share-card.png", page.area());
  ASSERT_TRUE(page.click("share-cancel"));
  ASSERT_TRUE(page.wait_for("share-card", "0"));
  EXPECT_FALSE(page.where("share-join", 300ms)) << "the card is gone";
  keep(page.screen(), "share-card-cancelled.png", page.area());

  // Handed over to the running window, the same.
  EXPECT_EQ(desktop.run_again({link}), 0);
  ASSERT_TRUE(page.wait_for("share-card", "1"));
  ASSERT_TRUE(page.click("share-cancel"));
  ASSERT_TRUE(page.wait_for("share-card", "0"));
  EXPECT_EQ(page.value("shares"), "0");
  EXPECT_TRUE(relay.log().texts_in("join").empty()) << "a share was joined without a question";
}

// A user name before "@" in a link's server makes it look like one server while it reaches
// another: such links are refused with the host they would reach, and ask nothing.
TEST(Pages, LinksWhoseServerHidesItsHostAreRefused) {
  XServer x;
  Desktop desktop(x, {}, linked_config("http://127.0.0.1:9", kToken));
  PageDriver page(x, desktop);
  ASSERT_TRUE(page.shown());
  const std::string refused =
      "The server in that link carries a user name before \"@\": it would connect to 127.0.0.1:46031. No vardune "
      "server needs one, so the link is refused";

  EXPECT_EQ(desktop.run_again({"vardune://invite/tok-1?server=http%3A%2F%2Frelay.example.com-login-secure-account-verify"
                               "%40127.0.0.1%3A46031"}),
            0);
  ASSERT_TRUE(page.wait_for_text("notices", refused));
  keep(page.screen(), "invite-user-name-refused.png", page.area());
  EXPECT_EQ(page.value("invite"), "0");

  EXPECT_EQ(desktop.run_again({"http://relay.example.com-login-secure-account-verify@127.0.0.1:46031/@vardune/connect/"
                               "db-abcdefghijklmnopqrstuvwxy"}),
            0);
  ASSERT_TRUE(page.wait_for_text("connect-error", refused));
  keep(page.screen(), "share-user-name-refused.png", page.area());
  EXPECT_EQ(page.value("share-card"), "0");
}

// Nothing listens where the link page was pointed: the page says so in words with the next step
// (it gave the HTTP client's "Failed to connect to 127.0.0.1 port N after 0 ms: Couldn't connect
// to server"). The user then links the device with `vardune login` in a terminal, the window left
// open: the window follows the settings that the command saved, and shows the tunnel list and a
// linked server instead of the link page and "Not linked".
TEST(Pages, NothingAnswersInWordsAndALoginInATerminalReachesTheOpenWindow) {
  vardune::testing::ClosedPort closed;
  FakeApi api;
  api.serve_account("key-1");
  XServer x;
  Desktop desktop(x);
  PageDriver page(x, desktop);
  ASSERT_TRUE(page.shown());

  const std::string closed_host = "127.0.0.1:" + std::to_string(closed.port());
  ASSERT_TRUE(page.type_into("login-server", "http://" + closed_host));
  ASSERT_TRUE(page.click("login-submit"));
  EXPECT_TRUE(page.wait_for_text(
      "login-error",
      "Nothing answers at " + closed_host + ".\nCheck the port in the server URL, and that the server is running"))
      << page.page_state("login-error");
  keep(page.screen(), "link-nothing-answers.png", page.area());

  std::vector<std::string> env = desktop.environment();
  env.pop_back();  // the test hook is the window's
  Child login({VARDUNE_BINARY, "login", "--server", api.url(), "--token", "key-1"}, env, true);
  EXPECT_EQ(login.wait(), 0);
  ASSERT_TRUE(page.wait_for("linked", "1")) << "the open window never read the settings again";
  EXPECT_TRUE(page.where("New tunnel")) << "the tunnel list replaces the link page";
  keep(page.screen(), "linked-in-a-terminal.png", page.area());
  ASSERT_TRUE(page.click("tab-Settings"));
  EXPECT_TRUE(page.wait_for_text("badge", "Linked"));
  EXPECT_TRUE(page.wait_for_text("server-line", "Test relay 1.2.3 · tunnels under tunnels.test"))
      << page.page_state("server-line");
  EXPECT_TRUE(page.where("Unlink this device"));
  keep(page.screen(), "linked-in-a-terminal-settings.png", page.area());
}

// A server stored before such servers were refused: Settings and the new-tunnel form both say
// why nothing is sent there and, after a full stop, the command that replaces it (Settings ran
// the two together; the form had no command at all). And a share link typed with https for a
// server that speaks plain http gets the connect page's "try http://" hint, as the link page does.
TEST(Pages, EachPageGivesTheCauseAndTheNextStep) {
  const std::string stored = "http://relay.example.com-login@127.0.0.1:9";
  const auto refused = config::server_to_contact(config::Config{.server_url = stored});
  ASSERT_FALSE(refused);
  const std::string with_fix =
      refused.error().to_string() + ".\nIt comes from the settings: replace it with `vardune config set server-url <url>`";
  vardune::testing::TcpService plain(vardune::testing::http_bad_request);
  const std::string plain_host = "127.0.0.1:" + std::to_string(plain.port());
  XServer x;
  Desktop desktop(x, {}, linked_config(stored, kToken));
  PageDriver page(x, desktop);
  ASSERT_TRUE(page.shown());

  ASSERT_TRUE(page.click("tab-Settings"));
  EXPECT_TRUE(page.wait_for_text("server-line", with_fix)) << page.page_state("server-line");
  EXPECT_EQ(page.page_state("badge"), "");
  keep(page.screen(), "settings-refused-server.png", page.area());

  ASSERT_TRUE(page.click("tab-Tunnels"));
  ASSERT_TRUE(page.click("New tunnel"));
  ASSERT_TRUE(page.type_into("nt-target", "3000"));
  ASSERT_TRUE(page.click("Open"));
  EXPECT_TRUE(page.wait_for_text("nt-error", with_fix)) << page.page_state("nt-error");
  ASSERT_TRUE(page.where("nt-error"));
  keep(page.screen(), "new-tunnel-refused-server.png", page.area());

  ASSERT_TRUE(page.click("tab-Connect"));
  ASSERT_TRUE(page.type_into("connect-link", "https://" + plain_host + "/@vardune/connect/db-abcdefghijklmnopqrstuvwxyz"));
  ASSERT_TRUE(page.click("Connect"));
  const std::string hint = ".\nThe server may speak plain http: try http://" + plain_host;
  EXPECT_TRUE(eventually([&] { return page.page_state("connect-error").ends_with(hint); }))
      << page.page_state("connect-error");
  ASSERT_TRUE(page.where("connect-error"));
  keep(page.screen(), "connect-plain-http.png", page.area());
}

// Join on the card joins through the server it named and listens on the port it showed, not on
// the one the server names in its answer (a stranger's relay could name the port of a local
// service that is not running, and take what that service's clients send).
TEST(Pages, AShareLinkFromOutsideJoinsOnJoinAtTheCardsPort) {
  vardune::testing::ClosedPort named_by_relay(true);
  vardune::testing::ClosedPort on_card(true);
  FakeRelay relay({.token = kToken, .joined_port = named_by_relay.port()});
  LocalService echo(LocalService::Kind::kEcho);
  XServer x;
  Desktop desktop(x, {}, linked_config(relay.url(), kToken));
  PageDriver page(x, desktop);
  ASSERT_TRUE(page.shown());

  const auto shared = open_share_here(page, relay, echo.port());
  ASSERT_TRUE(shared);

  EXPECT_EQ(desktop.run_again({scheme_share_link(shared->share_code, relay.url())}), 0);
  ASSERT_TRUE(page.wait_for("share-card", "1"));
  EXPECT_TRUE(relay.log().texts_in("join").empty()) << "joined before the user said so";
  ASSERT_TRUE(page.click("share-port"));
  page.key("ctrl+a");
  page.key("BackSpace");
  ASSERT_TRUE(page.type_into("share-port", "99999"));
  ASSERT_TRUE(page.click("share-join"));
  EXPECT_TRUE(page.wait_for_text("share-error", "The local port must be a number between 1 and 65535"));
  EXPECT_TRUE(relay.log().texts_in("join").empty());
  keep(page.screen(), "share-card-bad-port.png", page.area());

  ASSERT_TRUE(page.click("share-port"));
  page.key("ctrl+a");
  page.key("BackSpace");
  ASSERT_TRUE(page.type_into("share-port", std::to_string(on_card.port())));
  ASSERT_TRUE(page.click("share-join"));
  const std::string joined = "=" + std::to_string(on_card.port());
  ASSERT_TRUE(eventually([&] { return page.page_state().find(joined) != std::string::npos; }))
      << page.page_state() << "\n" << page.page_state("connect-error");
  EXPECT_EQ(page.value("share-card"), "0");
  EXPECT_EQ(relay.log().texts_in("join").size(), 1u);
  keep(page.screen(), "share-card-joined.png", page.area());
  EXPECT_EQ(exchange(on_card.port(), "ping\n", "ping\n"), "ping\n");
  EXPECT_EQ(connect_local(named_by_relay.port()), -1) << "something listens on the port the relay named";
}

// Every page in a lived-in state, kept as pictures (for docs/) when VARDUNE_SCREENSHOT_DIR is set.
// The QR code must stay crisp at any scale: nearest-neighbour filtering leaves only its two
// colours, where smoothing would blend greys along every module edge.
TEST(Pages, EveryPageInUseAndACrispQrCode) {
  FakeApi api;
  api.serve_account(kToken);
  Listener web;
  ASSERT_NE(web.port(), 0);
  web.hand_to_process("node");
  XServer x;
  ASSERT_TRUE(x.start_tray());
  Desktop desktop(x, {}, linked_config(api.url(), kToken));
  PageDriver page(x, desktop);
  ASSERT_TRUE(page.shown());
  desktop.ask(add_tunnel_command(demo_tunnel("http", 500, "http-1")));
  desktop.ask(add_tunnel_command(demo_tunnel("files", 40, "files-2")));
  desktop.ask(add_tunnel_command(demo_tunnel("tcp", 30, "tcp-3")));
  desktop.ask(add_share_command(demo_share("db", 4004, false)));
  auto picture = [&](const std::string& name) { keep(page.screen(), name, page.area()); };

  ASSERT_TRUE(page.where("open-" + std::to_string(web.port()))) << "the listener is offered";
  picture("page-tunnels.png");

  desktop.ask("show-page detail 1");
  ASSERT_TRUE(page.click("qr-toggle"));
  const auto qr = page.where("qr-image");
  ASSERT_TRUE(qr);
  EXPECT_NEAR(qr->x1 - qr->x0, 176, 0.5);
  EXPECT_NEAR(qr->y1 - qr->y0, 176, 0.5);
  const Screen screen = page.screen();
  int dark = 0, light = 0, other = 0;
  for (int y = static_cast<int>(qr->y0) + 1; y < static_cast<int>(qr->y1) - 1; ++y) {
    for (int px = static_cast<int>(qr->x0) + 1; px < static_cast<int>(qr->x1) - 1; ++px) {
      const Screen::Pixel p = page.pixel(screen, px, y);
      if (near(p, solid(PANEL_FILL), 3)) {
        ++dark;
      } else if (near(p, solid(TEXT), 3)) {
        ++light;
      } else {
        ++other;
      }
    }
  }
  EXPECT_EQ(other, 0) << "blended pixels: the code is smoothed";
  EXPECT_GT(dark, 174 * 174 / 5);
  EXPECT_GT(light, 174 * 174 / 5);
  // And it says the tunnel's link, as a phone reads it from the screen.
  const XServer::Geometry code{static_cast<int>(qr->x0) - 8, static_cast<int>(qr->y0) - 8, 176 + 16, 176 + 16};
  EXPECT_EQ(decode_qr(screen, page.area(), code), "https://http-1.tunnels.test");
  keep(screen, "page-detail.png", page.area());

  desktop.ask("show-page detail 3");
  EXPECT_TRUE(page.where("back"));
  picture("page-detail-tcp.png");

  ASSERT_TRUE(page.click("tab-Connect"));
  EXPECT_TRUE(page.where("connect-link"));
  picture("page-connect.png");

  ASSERT_TRUE(page.click("tab-Settings"));
  ASSERT_TRUE(page.where("Launch at login")) << "the Window card is there with a tray";
  EXPECT_TRUE(eventually([&] { return page.where("Unlink this device", 100ms).has_value(); }));
  EXPECT_TRUE(page.where("Quit"));
  picture("page-settings.png");

  desktop.ask("show-page new-tunnel");
  ASSERT_TRUE(page.type_into("nt-target", "3000"));
  ASSERT_TRUE(page.type_into("nt-name", "shop"));
  ASSERT_TRUE(page.choose("access-mode", "access-Ask for a password", "nt-password"));
  ASSERT_TRUE(page.type_into("nt-password", "quokka4"));
  picture("page-new-tunnel.png");

  // A share link clicked on a web page, waiting for a yes.
  EXPECT_EQ(desktop.run_again({"vardune://connect/staging-db-abcdefghijklmnopqrstuvwxy?server=https%3A%2F%2Frelay.example.com"}),
            0);
  ASSERT_TRUE(page.wait_for("share-card", "1"));
  ASSERT_TRUE(page.where("share-join"));
  picture("page-share.png");
}

// The link page of a device that is not linked yet, with an invite handed in waiting for a yes.
TEST(Pages, TheLinkPageAndAnInviteWaitingForConsent) {
  XServer x;
  Desktop desktop(x);
  PageDriver page(x, desktop);
  ASSERT_TRUE(page.shown());
  ASSERT_TRUE(page.where("login-server"));
  keep(page.screen(), "page-link.png", page.area());

  EXPECT_EQ(desktop.run_again({"vardune://invite/tok-1?server=https%3A%2F%2Frelay.example.com"}), 0);
  ASSERT_TRUE(page.wait_for("invite", "1"));
  ASSERT_TRUE(page.where("invite-cancel"));
  keep(page.screen(), "page-invite.png", page.area());
  ASSERT_TRUE(page.click("invite-cancel"));
  EXPECT_TRUE(page.wait_for("invite", "0"));
  EXPECT_EQ(page.value("linked"), "0");
}

// A 1 px outline on screen: its edge pixels are the stroke over what lies under it (`inside` is
// the control's fill, or the panel where it has none), the next pixel inwards is the fill alone.
// An outline half a pixel off shows as two pixels at half contrast instead.
void expect_crisp_outline(PageDriver& page, const Screen& screen, const PageDriver::Rect& rect, Color stroke,
                          Color inside, const char* what) {
  SCOPED_TRACE(what);
  const int x0 = static_cast<int>(std::round(rect.x0)), x1 = static_cast<int>(std::round(rect.x1));
  const int y0 = static_cast<int>(std::round(rect.y0)), y1 = static_cast<int>(std::round(rect.y1));
  const int cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  const Screen::Pixel edge = over(stroke, inside), fill = solid(inside);
  EXPECT_TRUE(near(page.pixel(screen, x0, cy), edge)) << "left edge";
  EXPECT_TRUE(near(page.pixel(screen, x0 + 1, cy), fill)) << "inside the left edge";
  EXPECT_TRUE(near(page.pixel(screen, x1 - 1, cy), edge)) << "right edge";
  EXPECT_TRUE(near(page.pixel(screen, x1 - 2, cy), fill)) << "inside the right edge";
  EXPECT_TRUE(near(page.pixel(screen, cx, y0), edge)) << "top edge";
  EXPECT_TRUE(near(page.pixel(screen, cx, y0 + 1), fill)) << "below the top edge";
  EXPECT_TRUE(near(page.pixel(screen, cx, y1 - 1), edge)) << "bottom edge";
  EXPECT_TRUE(near(page.pixel(screen, cx, y1 - 2), fill)) << "above the bottom edge";
}

// A control of the page whose outline is checked: its mark, its stroke and what lies under it.
struct Outlined {
  const char* mark;
  Color stroke, inside;
  const char* what;
};

// The controls of the page as it stands, found first and then checked on one screenshot, which
// is kept as `picture`.
void expect_crisp_outlines(PageDriver& page, std::initializer_list<Outlined> controls, const std::string& picture) {
  std::vector<PageDriver::Rect> rects;
  for (const Outlined& c : controls) {
    const auto rect = page.where(c.mark);
    ASSERT_TRUE(rect) << c.mark;
    rects.push_back(*rect);
  }
  const Screen screen = page.screen();
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const Outlined& c = controls.begin()[i];
    expect_crisp_outline(page, screen, rects[i], c.stroke, c.inside, c.what);
  }
  keep(screen, picture, page.area());
}

// The look as a person sees it: outlines one pixel wide at full contrast on every page, a page
// that scrolls as wide as one that does not with its scroll bar in sight, a long target cut
// inside the detail page, and a release check that got no answer never reading "Up to date".
TEST(Pages, OutlinesAreCrispPagesKeepTheirWidthAndTheLookHolds) {
  XServer x;
  Desktop desktop(x, {}, linked_config("http://127.0.0.1:9", kToken));
  PageDriver page(x, desktop);
  ASSERT_TRUE(page.shown());

  // The empty list: a frame and a centred secondary button, both outlined on the panel.
  ASSERT_NO_FATAL_FAILURE(expect_crisp_outlines(
      page, {{"Open your first tunnel", HAIRLINE, PANEL_FILL, "secondary button"}}, "look-empty-list.png"));

  // The form: a text field (one whose hint is short: a long one runs under the right margin)
  // and the selected kind segment.
  ASSERT_TRUE(page.click("Open your first tunnel"));
  ASSERT_NO_FATAL_FAILURE(expect_crisp_outlines(page,
                                                {{"nt-name", FIELD_STROKE, FIELD_FILL, "text field"},
                                                 {"kind-HTTP", HAIRLINE, CONTROL_FILL, "selected segment"}},
                                                "look-new-tunnel.png"));

  // Settings: a switch that is off and a danger button on a card; the release service did not
  // answer (it is not reachable from the tests), which the page says and offers to try again.
  ASSERT_TRUE(page.click("tab-Settings"));
  ASSERT_TRUE(page.where("Check again")) << "the failed release check reads as a failure";
  ASSERT_NO_FATAL_FAILURE(expect_crisp_outlines(page,
                                                {{"settings-certificates", HAIRLINE, CONTROL_FILL, "switch, off"},
                                                 {"Unlink this device", HAIRLINE, FIELD_FILL, "danger button"}},
                                                "look-settings.png"));

  // A list longer than the window: the cards keep the page's width, the bar shows.
  for (int i = 0; i < 14; ++i) {
    desktop.ask(add_tunnel_command(demo_tunnel("http", 3, "web-" + std::to_string(i))));
  }
  ASSERT_TRUE(page.click("tab-Tunnels"));
  const auto card = page.where("tunnel-1");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->x1, kWidth - 16) << "the content gave way to the scroll bar";
  Screen screen = page.screen();
  expect_crisp_outline(page, screen, *card, FIELD_STROKE, FIELD_FILL, "tunnel card");
  const PageDriver::Rect bar{kWidth - 8, 60, kWidth, 260};  // the top of the page area, at its right edge
  EXPECT_TRUE(page.shows_colour(screen, bar, solid(TEXT_MUTED), 8)) << "the scroll bar cannot be seen";
  keep(screen, "look-long-list.png", page.area());

  // A long target is cut inside the 16 px inset; hovered, the whole of it shows in the window.
  auto description = demo_tunnel("http", 3, "long-target");
  description["target"] = "http://a-rather-long-host-name-for-a-service.internal.example.test:8443/api/v1/health";
  desktop.ask(add_tunnel_command(description));
  desktop.ask("show-page detail 15");
  const auto target = page.where("detail-target");
  ASSERT_TRUE(target);
  EXPECT_LE(target->x1, kWidth - 16);
  screen = page.screen();
  const PageDriver::Rect inset{kWidth - 15, target->y0, kWidth - 2, target->y1};
  EXPECT_FALSE(page.shows_colour(screen, inset, solid(TEXT_LABEL), 40)) << "text in the inset";
  keep(screen, "look-detail-long-target.png", page.area());
  x.xdotool({"mousemove", std::to_string(page.area().x + target->cx()), std::to_string(page.area().y + target->cy())});
  desktop.sync();
  std::this_thread::sleep_for(300ms);  // the tooltip shows on the frames after the pointer rests
  desktop.sync();
  keep(page.screen(), "look-detail-tooltip.png", page.area());
}

}  // namespace
}  // namespace vardune::gui::testing
