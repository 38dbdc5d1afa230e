// The desktop's background jobs on a real runtime, against the fake relay and the fake server
// API: the state is driven as the window drives it (actions, then drain_results whenever a job
// asks for a frame), or a job runs alone and its messages are read straight off its channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/runtime.h"
#include "base/task.h"
#include "gui/pages/link_device.h"
#include "gui/pages/settings.h"
#include "gui/state_fixture.h"
#include "gui/task_spawner.h"
#include "mux/relay_url.h"
#include "serve/loopback.h"
#include "support/eventually.h"
#include "support/closed_port.h"
#include "support/fake_api.h"
#include "support/fake_relay.h"
#include "support/local_service.h"
#include "support/process_run.h"

namespace vardune::gui {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vardune::testing::LocalService;

constexpr auto kWait = 20s;

JobOptions fast_options() {
  JobOptions o;
  o.probe_interval = 50ms;
  o.scan_interval = 20ms;
  o.session.backoff_unit = 10ms;
  o.session.goodbye_timeout = 2s;
  o.connect.backoff_unit = 10ms;
  o.connect.goodbye_timeout = 2s;
  o.login_poll = 10ms;
  o.scan = [] { return std::vector<ListeningPort>{}; };
  o.pick_folder = [](const std::optional<std::string>&) { return Result<std::optional<std::string>>(std::nullopt); };
  o.check_update = []() -> asio::awaitable<Result<std::optional<std::string>>> {
    co_return std::optional<std::string>();
  };
  o.install_update = [](std::string) -> asio::awaitable<Status> { co_return Status(); };
  return o;
}

std::string config_for(const std::string& server, const std::string& token) {
  return R"({"server_url": ")" + server + R"(", "device_token": ")" + token + R"("})";
}

// Starts jobs on the runtime and keeps their tasks, so that a test ends only after its jobs have.
struct KeepingTasks : Spawner {
  KeepingTasks(asio::any_io_executor executor, JobOptions options) : inner(std::move(executor), std::move(options)) {}
  void spawn(Job job, Reporter out) override { tasks.push_back(inner.start(std::move(job), std::move(out))); }
  TaskSpawner inner;
  std::vector<Task> tasks;
};

// The window's side: a state whose jobs run on a runtime, drained whenever a job asks for a frame.
class Desktop {
 public:
  explicit Desktop(JobOptions options = fast_options())
      : rt_(2), spawner_(std::make_shared<KeepingTasks>(rt_.executor(), std::move(options))) {
    repaint_.set([this] {
      std::lock_guard lock(mu_);
      ++wakes_;
      woken_.notify_all();
    });
    state_.emplace(spawner_, repaint_);
  }
  // Stops everything, as the window does when it closes for good, and waits for the jobs: a job
  // still talking to a server must not outlive the runtime it reports on.
  ~Desktop() {
    state_->stop_all();
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (auto& task : spawner_->tasks) {
      while (!task.finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(task.finished()) << "a job did not end";
    }
    state_.reset();
  }

  AppState& state() { return *state_; }
  testing::RecordingEffects effects;

  /// Drains until `done` holds; false after kWait.
  template <class Pred>
  bool until(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(mu_);
        seen = wakes_;
      }
      state_->drain_results(effects);
      if (done()) return true;
      std::unique_lock lock(mu_);
      if (!woken_.wait_until(lock, deadline, [&] { return wakes_ != seen; })) return false;
    }
  }

 private:
  Runtime rt_;
  std::shared_ptr<KeepingTasks> spawner_;
  RepaintHandle repaint_;
  std::mutex mu_;
  std::condition_variable woken_;
  std::uint64_t wakes_ = 0;
  std::optional<AppState> state_;
};

spec::TunnelSpec spec_for(std::uint16_t port, std::string kind = "http") {
  spec::TunnelSpec spec;
  spec.target = spec::TargetAddr{.host = "127.0.0.1", .port = port, .tls = false};
  spec.kind = std::move(kind);
  return spec;
}

// What a joiner is given: the connect URL the relay granted.
std::string connect_link_of(const tunnel::TunnelInfo& info) {
  EXPECT_TRUE(info.connect_url);
  return info.connect_url.value_or("");
}

// Opens a TCP tunnel of `desk` to `port` and returns the share link the relay granted it; empty
// when it did not come online.
std::string open_share(Desktop& desk, std::uint16_t port) {
  auto& s = desk.state();
  const auto owner = s.start_tunnel(TunnelKind::kTcp, spec_for(port, "tcp"));
  const bool online = desk.until([&] { return s.find_tunnel(owner)->info.has_value(); });
  EXPECT_TRUE(online) << "the tunnel did not come online";
  return online ? connect_link_of(*s.find_tunnel(owner)->info) : std::string();
}

class RelayJobsTest : public ::testing::Test {
 protected:
  RelayJobsTest() { home.write_config(config_for(relay.url(), "tok")); }

  vardune::testing::SettingsHome home;
  fake::FakeRelay relay{{.token = "tok", .joined_port = 0}};
};

TEST_F(RelayJobsTest, TunnelComesOnlineAndShowsItsRequests) {
  LocalService web(LocalService::Kind::kHttp);
  Desktop desk;
  auto& s = desk.state();
  const auto id = s.start_tunnel(TunnelKind::kHttp, spec_for(web.port()));
  EXPECT_TRUE(s.find_tunnel(id)->status.is<TunnelStatus::Connecting>());

  ASSERT_TRUE(desk.until([&] { return s.find_tunnel(id)->status.is<TunnelStatus::Online>(); }));
  const auto granted = relay.wait_for_tunnel();
  ASSERT_TRUE(granted);
  const auto& view = *s.find_tunnel(id);
  EXPECT_EQ(view.info->id, granted->id);
  EXPECT_EQ(desk.effects.copied, std::vector<std::string>{granted->url});
  ASSERT_EQ(s.notices.size(), 1u);
  EXPECT_EQ(s.notices[0].text, granted->id + " is online, link copied");

  const auto answer = vardune::testing::exchange(granted->visitor_port, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_NE(answer.find("hello"), std::string::npos) << answer;
  ASSERT_TRUE(desk.until([&] { return !s.find_tunnel(id)->requests.empty(); }));
  EXPECT_EQ(view.requests.front().log.path, "/hello");
  EXPECT_EQ(view.requests.front().log.status, 200);
  EXPECT_EQ(view.probe_error, std::nullopt);

  s.stop_tunnel(id);
  EXPECT_TRUE(relay.log().wait_for_text("bye"));
}

TEST_F(RelayJobsTest, RefusedRegistrationReturnsToTheForm) {
  relay.refuse_registrations(1, "unauthorized", "Registration refused");
  Desktop desk;
  auto& s = desk.state();
  s.nt_target = "4000";
  s.start_tunnel(TunnelKind::kHttp, spec_for(4000));
  ASSERT_TRUE(desk.until([&] { return s.page.is<Page::NewTunnel>(); }));
  EXPECT_EQ(s.nt_error, "Registration refused (unauthorized)");
  EXPECT_EQ(s.nt_target, "4000");
  EXPECT_TRUE(s.tunnels.empty());
  EXPECT_TRUE(s.notices.empty());
}

// A relay that takes the connection and never answers: the form says how long it waited, in
// seconds (it said "no answer within 30000 ms").
TEST_F(RelayJobsTest, ASilentRelayIsGivenUpOnInSeconds) {
  relay.set_silent(true);
  auto options = fast_options();
  options.session.mux.connect_timeout = 2s;
  Desktop desk(options);
  auto& s = desk.state();
  s.start_tunnel(TunnelKind::kHttp, spec_for(4000));
  ASSERT_TRUE(desk.until([&] { return s.page.is<Page::NewTunnel>(); }));
  EXPECT_EQ(s.nt_error, "Could not connect to " + mux::relay_ws_url(relay.url()) + ": no answer within 2 s");
}

// A share link typed with https for a server that speaks plain http: the connect page names the
// address to try, as the link page does, after the reason.
TEST(ShareJobTest, AShareOnAPlainHttpServerGetsTheHttpHint) {
  vardune::testing::SettingsHome home;
  vardune::testing::TcpService plain(vardune::testing::http_bad_request);
  const std::string host = "127.0.0.1:" + std::to_string(plain.port());
  Desktop desk;
  auto& s = desk.state();
  s.connect_share("https://" + host + "/@vardune/connect/" + testing::kShareCode, std::nullopt, "127.0.0.1");
  ASSERT_TRUE(desk.until([&] { return s.shares.empty(); }));
  ASSERT_TRUE(s.connect_error);
  EXPECT_TRUE(s.connect_error->starts_with("Could not connect to wss://" + host + "/@vardune/ws: ")) << *s.connect_error;
  EXPECT_TRUE(s.connect_error->ends_with(".\nThe server may speak plain http: try http://" + host)) << *s.connect_error;
}

TEST_F(RelayJobsTest, ShareJoinsAndCarriesBytes) {
  LocalService echo(LocalService::Kind::kEcho);
  Desktop desk;
  auto& s = desk.state();
  const auto link = open_share(desk, echo.port());
  ASSERT_FALSE(link.empty());

  s.connect_share(link, std::nullopt, "127.0.0.1");
  ASSERT_EQ(s.shares.size(), 1u);
  const auto id = s.shares.front().id;
  ASSERT_TRUE(desk.until([&] { return s.find_share(id) && s.find_share(id)->forward.has_value(); }));
  const auto forward = *s.find_share(id)->forward;
  EXPECT_TRUE(s.find_share(id)->status.is<ShareStatus::Online>());
  EXPECT_TRUE(forward.owner_online);

  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::address_v4::loopback(), forward.port});
  const std::string ping = "through the share";
  asio::write(sock, asio::buffer(ping));
  std::string back(ping.size(), '\0');
  asio::read(sock, asio::buffer(back));
  EXPECT_EQ(back, ping);

  s.stop_share(id);
  EXPECT_TRUE(s.shares.empty());
}

// A share link from outside names its server, and the server names a port in its answer: a
// stranger's relay could name the port of a local service that is not running, and a client of
// that service would then talk to the stranger. Joined from its card, the share listens on the
// card's port whatever the relay names.
TEST(ShareFromOutsideJobTest, ListensOnTheCardsPortNotOnTheOneTheRelayNames) {
  vardune::testing::ClosedPort named_by_relay(true);
  vardune::testing::ClosedPort on_card(true);
  vardune::testing::SettingsHome home;
  fake::FakeRelay relay{{.token = "tok", .joined_port = named_by_relay.port()}};
  home.write_config(config_for(relay.url(), "tok"));
  LocalService echo(LocalService::Kind::kEcho);
  Desktop desk;
  auto& s = desk.state();
  const auto link = open_share(desk, echo.port());
  ASSERT_FALSE(link.empty());

  s.open_link(link);
  EXPECT_TRUE(s.page.is<Page::Connect>());
  EXPECT_TRUE(s.shares.empty());
  ASSERT_TRUE(s.pending_share.has_value());
  s.confirm_share(on_card.port());
  ASSERT_EQ(s.shares.size(), 1u);
  const auto id = s.shares.front().id;
  ASSERT_TRUE(desk.until([&] { return s.find_share(id) && s.find_share(id)->forward.has_value(); }))
      << s.connect_error.value_or("");
  EXPECT_EQ(s.find_share(id)->forward->port, on_card.port());

  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::address_v4::loopback(), on_card.port()});
  const std::string ping = "through the card's port";
  asio::write(sock, asio::buffer(ping));
  std::string back(ping.size(), '\0');
  asio::read(sock, asio::buffer(back));
  EXPECT_EQ(back, ping);
  asio::ip::tcp::socket stray(io);
  boost::system::error_code refused;
  stray.connect({asio::ip::address_v4::loopback(), named_by_relay.port()}, refused);
  EXPECT_TRUE(refused) << "something listens on the port the relay named";
  s.stop_share(id);
}

TEST_F(RelayJobsTest, ShareOnATakenPortOffersTheNextOne) {
  LocalService echo(LocalService::Kind::kEcho);
  Desktop desk;
  auto& s = desk.state();
  const auto link = open_share(desk, echo.port());
  ASSERT_FALSE(link.empty());

  // The echo service holds its own port.
  s.connect_share(link, echo.port(), "127.0.0.1");
  ASSERT_TRUE(desk.until([&] { return s.shares.empty(); }));
  EXPECT_EQ(s.connect_link, link);
  EXPECT_EQ(s.connect_port, std::to_string(echo.port() + 1));
  EXPECT_EQ(s.connect_error, "Port " + std::to_string(echo.port()) + " is already in use on 127.0.0.1");
}

TEST_F(RelayJobsTest, ProbeReportsAnAbsentTargetUntilItListens) {
  asio::io_context io;
  asio::ip::tcp::acceptor later(io);
  later.open(asio::ip::tcp::v4());
  later.bind({asio::ip::address_v4::loopback(), 0});
  const auto port = later.local_endpoint().port();

  Desktop desk;
  auto& s = desk.state();
  const auto id = s.start_tunnel(TunnelKind::kHttp, spec_for(port));
  const std::string absent = "Nothing is listening on 127.0.0.1:" + std::to_string(port) + " yet";
  ASSERT_TRUE(desk.until([&] { return s.find_tunnel(id)->probe_error == absent; }));
  later.listen();
  ASSERT_TRUE(desk.until([&] { return !s.find_tunnel(id)->probe_error.has_value(); }));
}

// Unlinking from the settings page ends what this device runs at the relay, each as its own Stop
// would: a tunnel left registered would stay public with nothing in the window to stop it.
TEST_F(RelayJobsTest, UnlinkingEndsEveryTunnelAndShareAtTheRelay) {
  LocalService web(LocalService::Kind::kHttp);
  LocalService echo(LocalService::Kind::kEcho);
  Desktop desk;
  auto& s = desk.state();
  const auto http = s.start_tunnel(TunnelKind::kHttp, spec_for(web.port()));
  const auto tcp = s.start_tunnel(TunnelKind::kTcp, spec_for(echo.port(), "tcp"));
  ASSERT_TRUE(desk.until([&] { return s.find_tunnel(http)->info && s.find_tunnel(tcp)->info; }));
  s.connect_share(connect_link_of(*s.find_tunnel(tcp)->info), 0, "127.0.0.1");
  ASSERT_EQ(s.shares.size(), 1u);
  const auto share = s.shares.front().id;
  ASSERT_TRUE(desk.until([&] { return s.find_share(share)->forward.has_value(); }));
  const auto public_web = relay.tunnel(s.find_tunnel(http)->info->id);
  ASSERT_TRUE(public_web);
  EXPECT_NE(vardune::testing::exchange(public_web->visitor_port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true).find("200"),
            std::string::npos);
  s.page = Page::Settings{};

  unlink_device(s);
  EXPECT_TRUE(s.tunnels.empty());
  EXPECT_TRUE(s.shares.empty());
  EXPECT_FALSE(s.config.device_token);
  EXPECT_EQ(s.notices.back().text, "Device unlinked");

  // Two owners and the joiner say goodbye and close their connections; no tunnel stays online.
  // The joiner may hear first from the relay that the tcp owner has left (the share is gone, and
  // there is nobody left to say goodbye to): that goodbye counts too.
  EXPECT_TRUE(relay.log().wait_for([](const fake::RelayLog::Events& events) {
    std::map<int, bool> said;  // per link that registered or joined: whether a goodbye went either way
    auto is = [](const fake::RelayEvent& e, std::string_view type) {
      return e.text.find("\"type\":\"" + std::string(type) + "\"") != std::string::npos;
    };
    for (const auto& e : events) {
      if (e.kind == fake::RelayEvent::Kind::kTextIn && (is(e, "register") || is(e, "join"))) said.emplace(e.link, false);
    }
    for (const auto& e : events) {
      const bool text = e.kind == fake::RelayEvent::Kind::kTextIn || e.kind == fake::RelayEvent::Kind::kTextOut;
      if (text && is(e, "bye") && said.contains(e.link)) said[e.link] = true;
    }
    return said.size() == 3 && std::all_of(said.begin(), said.end(), [](const auto& link) { return link.second; });
  })) << "a goodbye is missing";
  EXPECT_TRUE(relay.log().wait_for([](const fake::RelayLog::Events& events) {
    return std::count_if(events.begin(), events.end(), [](const fake::RelayEvent& e) {
             return e.kind == fake::RelayEvent::Kind::kClosed && e.text == fake::kClosedByClient;
           }) >= 3;
  }));
  EXPECT_TRUE(vardune::testing::eventually([&] { return relay.tunnels().empty(); }))
      << relay.tunnels().size() << " tunnels left at the relay";
  EXPECT_TRUE(vardune::testing::eventually([&] { return vardune::testing::refused(public_web->visitor_port); }))
      << "the public address still answers";
}

// A relay that restarts loses its tunnels: every session registers again by itself and gets a new
// tunnel. That is not the user opening twelve tunnels: one notice says so, and the clipboard keeps
// whatever the user put there since.
TEST_F(RelayJobsTest, TunnelsComingBackAfterARelayRestartShareOneNoticeAndLeaveTheClipboard) {
  constexpr int kTunnels = 12;
  LocalService web(LocalService::Kind::kHttp);
  Desktop desk;
  auto& s = desk.state();
  for (int i = 0; i < kTunnels; ++i) s.start_tunnel(TunnelKind::kHttp, spec_for(web.port()));
  const auto all_granted = [&](auto&& granted) {
    return std::all_of(s.tunnels.begin(), s.tunnels.end(), [&](const TunnelView& t) {
      return t.status.is<TunnelStatus::Online>() && t.info && granted(*t.info);
    });
  };
  ASSERT_TRUE(desk.until([&] { return all_granted([](const tunnel::TunnelInfo&) { return true; }); }));
  EXPECT_EQ(desk.effects.copied.size(), std::size_t{kTunnels}) << "each tunnel the user opened copied its link";
  std::set<std::string> first_ids;
  for (const auto& t : s.tunnels) first_ids.insert(t.info->id);
  s.notices.clear();
  desk.effects.copied.clear();

  relay.set_replace_on_resume(true);
  relay.drop_connections();
  ASSERT_TRUE(desk.until([&] { return all_granted([&](const tunnel::TunnelInfo& i) { return !first_ids.contains(i.id); }); }));

  EXPECT_TRUE(desk.effects.copied.empty()) << desk.effects.copied.size() << " clipboard writes";
  std::vector<std::string> texts;
  for (const auto& n : s.notices) texts.push_back(n.text);
  EXPECT_EQ(texts, std::vector<std::string>{"12 tunnels are back online with new links"});
}

// One job alone on a runtime, its messages read off its own channel.
class LoneJob {
 public:
  explicit LoneJob(JobOptions options = fast_options())
      : rt_(2), options_(std::make_shared<const JobOptions>(std::move(options))) {
    auto [tx, rx] = unbounded_channel<GuiMsg>();
    out_.emplace(Reporter{std::move(tx), RepaintHandle()});
    rx_.emplace(std::move(rx));
  }
  ~LoneJob() { task_.abort(); }

  /// Starts the job; the channel ends when the job has ended.
  template <class Make>
  void start(Make make) {
    task_ = spawn(rt_.executor(), make(std::move(*out_), options_));
    out_.reset();
  }
  std::optional<GuiMsg> next() { return rx_->recv_blocking_until(std::chrono::steady_clock::now() + kWait); }
  /// A message already sent, without waiting.
  std::optional<GuiMsg> poll() { return rx_->try_recv(); }
  /// True when the job ended without sending anything more.
  bool ended() { return !next() && rx_->ended(); }
  asio::any_io_executor executor() { return rt_.executor(); }

 private:
  Runtime rt_;
  std::shared_ptr<const JobOptions> options_;
  std::optional<Reporter> out_;
  std::optional<Receiver<GuiMsg>> rx_;
  Task task_;
};

TEST(ProbeJobTest, EndsOnceTheTargetAcceptsAConnection) {
  asio::io_context io;
  asio::ip::tcp::acceptor later(io);
  later.open(asio::ip::tcp::v4());
  later.bind({asio::ip::address_v4::loopback(), 0});
  const auto port = later.local_endpoint().port();

  LoneJob job;
  job.start([&](Reporter out, auto options) { return gui_task::probe_target(7, "127.0.0.1", port, out, options); });
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto msg = job.next();
    ASSERT_TRUE(msg && msg->get<GuiMsg::Probe>());
    EXPECT_EQ(msg->get<GuiMsg::Probe>()->id, 7u);
    EXPECT_EQ(msg->get<GuiMsg::Probe>()->error, "Nothing is listening on 127.0.0.1:" + std::to_string(port) + " yet")
        << "attempt " << attempt;
  }
  later.listen();
  for (;;) {
    auto msg = job.next();
    ASSERT_TRUE(msg && msg->get<GuiMsg::Probe>());
    if (!msg->get<GuiMsg::Probe>()->error) break;
  }
  EXPECT_TRUE(job.ended()) << "a reachable target is not watched any further";
}

TEST(ProbeJobTest, NotListeningTexts) {
  struct Case {
    const char* host;
    std::uint16_t port;
    const char* want;
  };
  const Case cases[] = {
      {"127.0.0.1", 3000, "Nothing is listening on 127.0.0.1:3000 yet"},
      {"::1", 3000, "Nothing is listening on [::1]:3000 yet"},
      {"localhost", 3000, "Nothing is listening on localhost:3000 yet"},
  };
  for (const auto& c : cases) EXPECT_EQ(gui_task::not_listening_text(c.host, c.port), c.want) << c.host;
}

// A tunnel job with its own event channel and stop signal.
struct TunnelJob {
  TunnelJob(TunnelKind kind, spec::TunnelSpec spec) {
    auto [events_tx, rx] = unbounded_channel<tunnel::TunnelEvent>();
    auto [stop_tx, stop_rx] = signals::stop_signal();
    stop.emplace(std::move(stop_tx));
    events.emplace(std::move(rx));
    job.emplace(job::RunTunnel{.id = 3, .kind = kind, .spec = std::move(spec), .events = std::move(events_tx),
                               .stop = std::move(stop_rx)});
  }
  std::optional<signals::StopSender> stop;
  std::optional<Receiver<tunnel::TunnelEvent>> events;
  std::optional<job::RunTunnel> job;
};

TEST_F(RelayJobsTest, FolderTunnelIsPreparedButNeverProbed) {
  vardune::testing::TempDir dir;
  spec::TunnelSpec spec;
  spec.target = spec::Folder{dir.str()};
  TunnelJob t(TunnelKind::kFolder, spec);
  LoneJob job;
  job.start([&](Reporter out, auto options) { return gui_task::run_tunnel(std::move(*t.job), out, options); });

  auto prepared = job.next();
  ASSERT_TRUE(prepared && prepared->get<GuiMsg::TunnelPrepared>());
  EXPECT_EQ(prepared->get<GuiMsg::TunnelPrepared>()->target, dir.str() + " (static files)");
  for (;;) {
    auto e = t.events->recv_blocking_until(std::chrono::steady_clock::now() + kWait);
    ASSERT_TRUE(e);
    if (e->get<tunnel::TunnelEvent::Online>()) break;
  }
  t.stop->set();
  EXPECT_TRUE(job.ended()) << "no probe, and a stopped session is no failure";
}

TEST(TunnelJobTest, UnpreparedTunnelFailsAndEndsItsEvents) {
  spec::TunnelSpec spec;
  spec.target = spec::Folder{"/nonexistent/vardune-folder"};
  TunnelJob t(TunnelKind::kFolder, spec);
  LoneJob job;
  job.start([&](Reporter out, auto options) { return gui_task::run_tunnel(std::move(*t.job), out, options); });
  auto failed = job.next();
  ASSERT_TRUE(failed && failed->get<GuiMsg::TunnelFailed>());
  EXPECT_EQ(failed->get<GuiMsg::TunnelFailed>()->id, 3u);
  EXPECT_TRUE(job.ended());
  EXPECT_FALSE(t.events->recv_blocking_until(std::chrono::steady_clock::now() + kWait));
  EXPECT_TRUE(t.events->ended()) << "the event forwarder ends with nothing forwarded";
}

TEST(PortScanJobTest, ScansOnlyWhileEnabled) {
  std::atomic<int> scans = 0;
  auto options = fast_options();
  options.scan = [&] {
    // The first scan fails: that cycle reports nothing and the timer carries on.
    if (scans++ == 0) throw std::runtime_error("scan failed");
    return std::vector<ListeningPort>{{.name = "node", .port = 3000, .pid = 42}};
  };
  auto enabled = std::make_shared<std::atomic<bool>>(false);
  LoneJob job(options);
  job.start([&](Reporter out, auto opts) { return gui_task::port_scan_timer({enabled}, out, opts); });
  std::this_thread::sleep_for(150ms);  // several cycles, all switched off
  EXPECT_EQ(scans.load(), 0);
  enabled->store(true);
  auto msg = job.next();
  ASSERT_TRUE(msg && msg->get<GuiMsg::Ports>());
  EXPECT_EQ(msg->get<GuiMsg::Ports>()->ports, (std::vector<ListeningPort>{{.name = "node", .port = 3000, .pid = 42}}));
  EXPECT_EQ(scans.load(), 2);
}

// An idle window must not be woken by a scan that found what it shows already.
TEST(PortScanJobTest, ReportsOnlyScansThatDifferFromTheLastReport) {
  const ListeningPort node{.name = "node", .port = 3000, .pid = 42};
  const ListeningPort sshd{.name = "sshd", .port = 2222, .pid = 7};
  using Ports = std::vector<ListeningPort>;
  // Scan results in order; the last one repeats for ever.
  const std::vector<Ports> found = {{node}, {node}, {node, sshd}, {node, sshd}, {node}, {}, {}, {}};
  std::atomic<std::size_t> scans = 0;
  auto options = fast_options();
  options.scan = [&] { return found[std::min(scans++, found.size() - 1)]; };
  auto enabled = std::make_shared<std::atomic<bool>>(true);
  LoneJob job(options);
  job.start([&](Reporter out, auto opts) { return gui_task::port_scan_timer({enabled}, out, opts); });
  for (const Ports& want : {Ports{node}, Ports{node, sshd}, Ports{node}, Ports{}}) {
    auto msg = job.next();
    ASSERT_TRUE(msg && msg->get<GuiMsg::Ports>());
    EXPECT_EQ(msg->get<GuiMsg::Ports>()->ports, want);
  }
  // Several more scans of the same nothing, then the window is told nothing more.
  const std::size_t seen = scans.load();
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (scans.load() < seen + 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_GE(scans.load(), seen + 5);
  enabled->store(false);
  EXPECT_FALSE(job.poll()) << "a repeated scan was reported";
}

// The window follows what a command saves meanwhile: the watch reads config.json again each time
// it changes (a login in a terminal, a logout, a file removed), and says nothing while it does
// not change or does not read.
TEST(SettingsWatchTest, ReportsTheSettingsEachTimeTheFileChanges) {
  vardune::testing::SettingsHome home;
  home.write_config("{}");
  auto options = fast_options();
  options.settings_interval = 5ms;
  LoneJob job(options);
  job.start([&](Reporter out, auto opts) { return gui_task::watch_settings(out, opts); });
  // The token of the next settings reported: "(no token)" without one, "(nothing)" when none came.
  auto token_reported = [&]() -> std::string {
    auto msg = job.next();
    if (!msg || !msg->get<GuiMsg::Settings>()) return "(nothing)";
    return msg->get<GuiMsg::Settings>()->config.device_token.value_or("(no token)");
  };
  EXPECT_EQ(token_reported(), "(no token)") << "the first look";
  std::this_thread::sleep_for(100ms);  // many looks at a file that stays as it is
  EXPECT_FALSE(job.poll()) << "an unchanged file was reported";

  home.write_config(config_for("https://relay.test", "tok"));
  EXPECT_EQ(token_reported(), "tok") << "a login elsewhere";
  home.write_config(R"({"server_url": "https://relay.test", "device_token": )");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(job.poll()) << "a file that does not read was reported";
  home.write_config(config_for("https://relay.test", "tok2"));
  EXPECT_EQ(token_reported(), "tok2") << "mended, it is read";
  std::filesystem::remove(home.config_file());
  EXPECT_EQ(token_reported(), "(no token)") << "no file: not linked";
}

TEST(FolderJobTest, ReportsTheChoiceNothingOrWhyNoDialogOpened) {
  using Picked = Result<std::optional<std::string>>;
  struct Case {
    std::function<Picked(const std::optional<std::string>&)> pick;
    std::optional<std::string> want;
    std::optional<std::string> want_error;
    const char* why;
  };
  const Case cases[] = {
      {[](const std::optional<std::string>& start) { return Picked(std::optional<std::string>(*start + "/site")); },
       "/srv/site", std::nullopt, "chosen, starting in the given folder"},
      {[](const std::optional<std::string>&) { return Picked(std::optional<std::string>()); }, std::nullopt,
       std::nullopt, "cancelled"},
      {[](const std::optional<std::string>&) { return Picked(Error("No folder picker is installed (zenity or kdialog)")); },
       std::nullopt, "No folder picker is installed (zenity or kdialog)", "no dialog program: the form hears why"},
      {[](const std::optional<std::string>&) -> Picked { throw std::runtime_error("no dialog"); }, std::nullopt,
       "The folder picker could not be shown", "a dialog that fails chose nothing and says so"},
  };
  for (const auto& c : cases) {
    auto options = fast_options();
    options.pick_folder = c.pick;
    LoneJob job(options);
    job.start([&](Reporter out, auto opts) { return gui_task::pick_folder({"/srv"}, out, opts); });
    auto msg = job.next();
    ASSERT_TRUE(msg && msg->get<GuiMsg::Folder>()) << c.why;
    EXPECT_EQ(msg->get<GuiMsg::Folder>()->path, c.want) << c.why;
    EXPECT_EQ(msg->get<GuiMsg::Folder>()->error, c.want_error) << c.why;
  }
}

class ApiJobsTest : public ::testing::Test {
 protected:
  ApiJobsTest() {
    api.serve_account("tok");
    home.write_config(config_for(api.url(), "tok"));
  }
  vardune::testing::SettingsHome home;
  vardune::testing::FakeApi api;
};

TEST_F(ApiJobsTest, ServerInfoAndAccount) {
  Desktop desk;
  auto& s = desk.state();
  s.refresh_server_info();
  s.refresh_account();
  ASSERT_TRUE(desk.until([&] { return s.server_info.has_value() && s.account.has_value(); }));
  EXPECT_EQ(std::get<api::ServerInfo>(*s.server_info).name, "Test relay");
  EXPECT_EQ(s.account->username, "ada");

  // A revoked token clears the account, without an error anywhere.
  home.write_config(config_for(api.url(), "revoked"));
  s.config.device_token = "revoked";
  s.refresh_account();
  ASSERT_TRUE(desk.until([&] { return !s.account.has_value(); }));
  EXPECT_TRUE(s.notices.empty());
}

// Settings says why the server is not reachable in the link page's words (it showed the HTTP
// client's "error sending request for url (...): Failed to connect to ...").
TEST_F(ApiJobsTest, ServerInfoFailureIsKeptAsText) {
  vardune::testing::ClosedPort closed;
  const std::string host = "127.0.0.1:" + std::to_string(closed.port());
  home.write_config(config_for("http://" + host, "tok"));
  Desktop desk;
  auto& s = desk.state();
  s.refresh_server_info();
  ASSERT_TRUE(desk.until([&] { return s.server_info.has_value(); }));
  EXPECT_EQ(server_info_line(s.config, s.server_info).text,
            "Not reachable: Nothing answers at " + host +
                ".\nCheck the port in the server URL, and that the server is running");
}

TEST_F(ApiJobsTest, LinkWithKey) {
  home.write_config("{}");
  Desktop desk;
  auto& s = desk.state();
  s.login_key = "wrong";
  s.login_state = LoginState::Contacting{};
  s.spawn(job::LinkWithKey{.server = api.url(), .key = "wrong", .accept_invalid_certs = false});
  ASSERT_TRUE(desk.until([&] { return s.login_state.is<LoginState::Failed>(); }));
  EXPECT_EQ(s.login_state.get<LoginState::Failed>()->error, "The server did not accept that token");

  s.login_key = "tok";
  s.spawn(job::LinkWithKey{.server = api.url(), .key = "tok", .accept_invalid_certs = false});
  ASSERT_TRUE(desk.until([&] { return s.login_state.is<LoginState::Form>(); }));
  EXPECT_EQ(s.login_key, "");
  EXPECT_EQ(s.config.device_token, "tok") << "the settings were reloaded";
  ASSERT_EQ(s.notices.size(), 1u);
  ASSERT_TRUE(desk.until([&] { return s.account.has_value(); }));
  EXPECT_EQ(s.account->username, "ada");
}

// An invite confirmed on its card says why it failed, as the key link does for the same server;
// "not valid any more" only when the server refused it.
TEST_F(ApiJobsTest, AnInviteThatFailsSaysTheRealReason) {
  home.write_config("{}");
  vardune::testing::ClosedPort closed;
  const std::string nobody = "http://127.0.0.1:" + std::to_string(closed.port());
  Desktop desk;
  auto& s = desk.state();
  auto failure = [&](Job job) {
    s.login_state = LoginState::Contacting{};
    s.spawn(std::move(job));
    EXPECT_TRUE(desk.until([&] { return s.login_state.is<LoginState::Failed>(); }));
    const auto* failed = s.login_state.get<LoginState::Failed>();
    return failed ? failed->error : std::string("(no failure)");
  };

  const std::string unreachable = failure(job::JoinInvite{.invite = {nobody, "tok"}, .accept_invalid_certs = false});
  EXPECT_EQ(unreachable, failure(job::LinkWithKey{.server = nobody, .key = "tok", .accept_invalid_certs = false}));
  EXPECT_EQ(unreachable, "Nothing answers at 127.0.0.1:" + std::to_string(closed.port()) +
                             ".\nCheck the port in the server URL, and that the server is running");

  EXPECT_EQ(failure(job::JoinInvite{.invite = {api.url(), "spent"}, .accept_invalid_certs = false}),
            "That invite link is not valid any more.\nAsk for a new invite link");
  EXPECT_FALSE(s.config.device_token.has_value());
}

std::string user_name_refusal(const std::string& contacted) {
  return "That URL carries a user name before \"@\": it would connect to " + contacted +
         ". No vardune server needs one, so the URL is refused";
}

// The link page takes its server in as the command line does: one with a user name before "@"
// is refused as a typed URL is, reaches nothing and is not stored (with a key it used to
// be linked, and Settings showed it cut just before the real host, with a green "Linked").
TEST_F(ApiJobsTest, ALinkToAServerWithAUserNameSendsAndStoresNothing) {
  home.write_config("{}");
  const std::string host = api.url().substr(api.url().find("://") + 3);
  for (const bool with_key : {true, false}) {
    SCOPED_TRACE(with_key ? "with an API key" : "in the browser");
    Desktop desk;
    auto& s = desk.state();
    s.login_with_key = with_key;
    s.login_server = "http://relay.example-login@" + host;
    s.login_key = "tok";
    submit_link_form(s);
    ASSERT_TRUE(desk.until([&] { return s.login_state.is<LoginState::Failed>(); }));
    EXPECT_EQ(s.login_state.get<LoginState::Failed>()->error, user_name_refusal(host));
    EXPECT_FALSE(s.config.server_url.has_value());
  }
  EXPECT_TRUE(api.requests().empty()) << api.requests().front().path;
  EXPECT_EQ(vardune::testing::read_all(home.config_file()), "{}");
}

// Settings saved before such servers were refused: the window says why it does not contact the
// server and what replaces it, does not call the device linked, and sends the token nowhere.
TEST_F(ApiJobsTest, AStoredServerWithAUserNameIsNeverContacted) {
  const std::string host = api.url().substr(api.url().find("://") + 3);
  home.write_config(config_for("http://relay.example-login@" + host, "tok"));
  Desktop desk;
  auto& s = desk.state();
  s.refresh_server_info();
  s.refresh_account();
  ASSERT_TRUE(desk.until([&] { return s.server_info.has_value(); }));
  const std::string with_fix =
      user_name_refusal(host) + ".\nIt comes from the settings: replace it with `vardune config set server-url <url>`";
  EXPECT_EQ(std::get<std::string>(*s.server_info), with_fix);
  EXPECT_EQ(server_info_line(s.config, s.server_info).text, with_fix);
  EXPECT_FALSE(link_badge(s.config).has_value());
  EXPECT_FALSE(s.account.has_value());

  // A tunnel started there goes back to its form, and a bare share code to the connect form,
  // each with the command that replaces the server (the form showed the refusal alone).
  s.nt_target = "4000";
  s.start_tunnel(TunnelKind::kHttp, spec_for(4000));
  ASSERT_TRUE(desk.until([&] { return s.page.is<Page::NewTunnel>(); }));
  EXPECT_EQ(s.nt_error, with_fix);
  s.connect_share(testing::kShareCode, std::nullopt, "127.0.0.1");
  EXPECT_EQ(s.connect_error, with_fix);
  EXPECT_TRUE(api.requests().empty()) << api.requests().front().path;
}

TEST(UpdateJobsTest, CheckAndInstall) {
  vardune::testing::SettingsHome home;
  auto options = fast_options();
  options.check_update = []() -> asio::awaitable<Result<std::optional<std::string>>> {
    co_return std::optional<std::string>("v9.9.9");
  };
  options.install_update = [](std::string tag) -> asio::awaitable<Status> {
    co_return Error("Could not download " + tag);
  };
  Desktop desk(options);
  auto& s = desk.state();
  s.spawn(job::CheckUpdate{});
  ASSERT_TRUE(desk.until([&] { return s.update_checked; }));
  EXPECT_EQ(s.update_available, "v9.9.9");
  s.updating = true;
  s.spawn(job::InstallUpdate{"v9.9.9"});
  ASSERT_TRUE(desk.until([&] { return !s.updating; }));
  ASSERT_EQ(s.notices.size(), 1u);
  EXPECT_EQ(s.notices[0].text, "Could not download v9.9.9");
  EXPECT_TRUE(s.notices[0].error);
}

TEST(UpdateJobsTest, ACheckWithoutAnAnswerIsReportedAsSuch) {
  vardune::testing::SettingsHome home;
  auto options = fast_options();
  options.check_update = []() -> asio::awaitable<Result<std::optional<std::string>>> {
    co_return Error("Could not check for updates");
  };
  Desktop desk(options);
  auto& s = desk.state();
  s.spawn(job::CheckUpdate{});
  ASSERT_TRUE(desk.until([&] { return s.update_checked; }));
  EXPECT_TRUE(s.update_check_failed);
  EXPECT_FALSE(s.update_available);
}

}  // namespace
}  // namespace vardune::gui
