#include "gui/instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "base/as_tuple.h"
#include "base/runtime.h"
#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "serve/listener.h"
#include "support/closed_port.h"
#include "support/eventually.h"
#include "support/settings_home.h"
#include "support/silent_port.h"
#include "support/wine.h"

namespace vardune::gui::instance {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Far above both sides' own limits: only ever reached when something is broken.
constexpr auto kPatience = kRequestTimeout + 20s;

std::optional<std::string> no_link() { return std::nullopt; }

Clock::time_point within_the_limit() { return Clock::now() + kExchangeTimeout; }

// A settings folder of the test's own ("vardune" under it does not exist yet), in a private
// settings home that is put back afterwards.
class ScratchSettings {
 public:
  fs::path dir() const { return home_.settings_dir(); }
  fs::path file() const { return dir() / "gui.instance"; }
  void write(const std::string& bytes) const {
    fs::create_directories(dir());
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes;
  }

 private:
  vardune::testing::SettingsHome home_;
};

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// What a peer of the listener sees: the bytes it got back before the connection ended.
struct Seen {
  std::string reply;
  bool ended = false;  // the listener closed the connection (end of stream or reset)
};

// Connects, writes `request` after `pause` (then ends its own side when `half_close`), and reads
// until the listener closes the connection.
asio::awaitable<Seen> talk(std::uint16_t port, std::string request, bool half_close, std::chrono::milliseconds pause) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  if (pause > 0ms) co_await asio::steady_timer(socket.get_executor(), pause).async_wait(kTuple);
  // A listener that closes early may refuse the rest of a long request; the reply tells.
  co_await asio::async_write(socket, asio::buffer(request), kTuple);
  if (half_close) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
  Seen seen;
  std::array<char, 1024> buf;
  asio::steady_timer patience(socket.get_executor(), kPatience);
  for (;;) {
    auto read = co_await (socket.async_read_some(asio::buffer(buf), kTuple) || patience.async_wait(kTuple));
    if (read.index() != 0) co_return seen;  // still open
    auto [ec, n] = std::get<0>(read);
    seen.reply.append(buf.data(), n);
    if (ec) {
      seen.ended = true;
      co_return seen;
    }
  }
}

// The first instance in the test process: a link listener on the runtime, with its channel.
class Listening : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [tx, rx] = unbounded_channel<ShellCommand>();
    commands_.emplace(std::move(rx));
    repaint_.set([this] { ++repaints_; });
    auto started = start_link_listener(ex_, std::move(tx), repaint_);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    listener_ = ScopedTask(std::move(started->task));
    const auto file = parse_instance_file(platform::read_file(settings_.file()).value());
    ASSERT_TRUE(file.has_value());
    port_ = file->port;
    token_ = file->token;
  }

  void TearDown() override { repaint_.clear(); }

  Seen talk(const std::string& request, bool half_close = false, std::chrono::milliseconds pause = 0ms) {
    return rt_.block_on(instance::talk(port_, request, half_close, pause));
  }
  /// The command the listener sent, if it sent one. It sends before it answers or closes, so
  /// once the peer has seen the end, anything sent is here.
  std::optional<ShellCommand> sent() { return commands_->try_recv(); }

  ScratchSettings settings_;
  Runtime rt_{2};
  // The worker the listener runs on.
  asio::any_io_executor ex_ = rt_.executor();
  RepaintHandle repaint_;
  std::atomic<int> repaints_ = 0;
  std::optional<Receiver<ShellCommand>> commands_;
  ScopedTask listener_;
  std::uint16_t port_ = 0;
  std::string token_;
};

TEST(InstanceFileTest, ReadsPortAndTokenLines) {
  const std::string tok = "0123456789abcdefghijklmnopqrstuv";
  struct Case {
    std::string text;
    std::optional<InstanceFile> want;
    const char* why;
  };
  const Case cases[] = {
      {"4312\n" + tok + "\n", InstanceFile{4312, tok}, "as the first instance writes it"},
      {"+4312\n" + tok + "\n", InstanceFile{4312, tok}, "a plus sign before the port"},
      {"4312\r\n" + tok + "\r\n", InstanceFile{4312, tok}, "carriage returns of CRLF line ends"},
      {"004312\n" + tok + "\n", InstanceFile{4312, tok}, "leading zeros"},
      {"65535\n" + tok + "\n", InstanceFile{65535, tok}, "the highest port"},
      {"4312\n" + tok, InstanceFile{4312, tok}, "no line feed after the token"},
      {"4312\n" + tok + "\nmore\nlines\n", InstanceFile{4312, tok}, "further lines are ignored"},
      {"4312\n\n", InstanceFile{4312, ""}, "an empty second line is an empty token"},
      {"4312\n" + upper(tok) + "\n", InstanceFile{4312, upper(tok)}, "the token as it stands"},
      {"4312\r\r\n" + tok + "\n", std::nullopt, "only one carriage return is dropped"},
      {"4312 \n" + tok + "\n", std::nullopt, "a blank after the port"},
      {" 4312\n" + tok + "\n", std::nullopt, "a blank before the port"},
      {"-4312\n" + tok + "\n", std::nullopt, "a negative port"},
      {"+\n" + tok + "\n", std::nullopt, "a sign alone"},
      {"70000\n" + tok + "\n", std::nullopt, "above 65535"},
      {"65536\n" + tok + "\n", std::nullopt, "one above the highest port"},
      {"0x10d8\n" + tok + "\n", std::nullopt, "hexadecimal"},
      {"\n" + tok + "\n", std::nullopt, "no port at all"},
      {"4312\n", std::nullopt, "only one line"},
      {"", std::nullopt, "an empty file"},
      {"4312\n" + tok + "\xff\n", std::nullopt, "not UTF-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_instance_file(c.text), c.want) << c.why;
  }
  EXPECT_EQ(format_instance_file(4312, tok), "4312\n" + tok + "\n");
}

TEST(InstanceTokenTest, ThirtyTwoDigitsAndLowerCaseLettersDrawnFresh) {
  std::set<std::string> tokens;
  std::set<char> used;
  for (int i = 0; i < 200; ++i) {
    auto token = random_token();
    ASSERT_TRUE(token.ok());
    ASSERT_EQ(token->size(), 32u) << *token;
    for (char c : *token) {
      ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << *token;
      used.insert(c);
    }
    tokens.insert(*token);
  }
  EXPECT_EQ(tokens.size(), 200u) << "a token came twice";
  // 6,400 fair draws miss a character with a chance of about e^-180.
  EXPECT_EQ(used.size(), 36u) << "some characters are never drawn";
}

TEST(InstanceFileTest, PrivateFileInPrivateFolderNeverThroughALink) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX file modes and symbolic links (Windows keeps the file in the user's own profile)";
#else
  ScratchSettings settings;
  ASSERT_TRUE(write_instance_file(4312, "tok").ok());
  EXPECT_EQ(platform::read_file(settings.file()).value(), "4312\ntok\n");
  struct stat st {};
  ASSERT_EQ(::stat(settings.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(settings.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Someone plants a link at the instance file's place: the link is replaced, its target kept.
  const fs::path victim = settings.dir().parent_path() / "victim";
  std::ofstream(victim) << "precious";
  fs::remove(settings.file());
  fs::create_symlink(victim, settings.file());
  ASSERT_TRUE(write_instance_file(4313, "tok").ok());
  EXPECT_EQ(platform::read_file(victim).value(), "precious");
  EXPECT_FALSE(fs::is_symlink(settings.file()));
  EXPECT_EQ(platform::read_file(settings.file()).value(), "4313\ntok\n");
  ASSERT_EQ(::stat(settings.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  remove_instance_file({4313, "tok"});
  EXPECT_FALSE(fs::exists(settings.file()));
  remove_instance_file({4313, "tok"});  // gone already: nothing to report
#endif
}

// A desktop that quits takes its own instance file along and nothing else: a file that names
// another listener belongs to a desktop that still runs, and its later starts need it. (Quitting
// the first of two desktops removed the second's file, and the next start opened a third.)
TEST(InstanceFileTest, QuittingRemovesTheFileOnlyWhileItNamesThisDesktop) {
  const InstanceFile own{4312, "0123456789abcdefghijklmnopqrstuv"};
  struct Case {
    std::optional<std::string> file;  // nothing: there is none
    bool removed;
    const char* why;
  };
  const Case cases[] = {
      {format_instance_file(own.port, own.token), true, "the file this desktop wrote"},
      {"4312\r\n" + own.token + "\r\n", true, "the same port and token with CRLF line ends"},
      {format_instance_file(4313, own.token), false, "another port: another desktop's listener"},
      {format_instance_file(own.port, "abcdefghijklmnopqrstuv0123456789"), false, "another token"},
      {"not an instance file", false, "something this desktop did not write"},
      {std::nullopt, false, "no file at all"},
  };
  for (const auto& c : cases) {
    ScratchSettings settings;
    if (c.file) settings.write(*c.file);
    remove_instance_file(own);
    EXPECT_EQ(fs::exists(settings.file()), c.file && !c.removed) << c.why;
    if (c.file && !c.removed) {
      EXPECT_EQ(platform::read_file(settings.file()).value(), *c.file) << c.why;
    }
  }
}

TEST(InstanceFileTest, SetUpFailsWithTheListenersMessage) {
  ScratchSettings settings;
  // The settings folder cannot be made: a file sits where its parent should be.
  fs::create_directories(settings.dir().parent_path().parent_path());
  std::ofstream(settings.dir().parent_path()) << "not a folder";
  Runtime rt(1);
  auto [tx, rx] = unbounded_channel<ShellCommand>();
  auto task = start_link_listener(rt.executor(), std::move(tx), RepaintHandle());
  ASSERT_FALSE(task.ok());
  EXPECT_EQ(task.error().message(), "Could not listen for links from the browser");
  EXPECT_GE(task.error().chain().size(), 2u);
}

TEST_F(Listening, AnswersEachRequestLineByItsToken) {
  const std::string link = "https://relay.example/invite/abc";
  const std::string longest_link(kMaxRequestLine - token_.size() - 2, 'a');
  struct Case {
    std::string request;
    bool half_close;
    std::optional<ShellCommand::Activate> want;  // nothing: closed without a reply
    const char* why;
  };
  const Case cases[] = {
      {token_ + " " + link + "\n", false, ShellCommand::Activate{link}, "token and link"},
      {token_ + "  " + link + " \n", false, ShellCommand::Activate{link}, "blanks around the link"},
      {token_ + " " + link + "\r\n", false, ShellCommand::Activate{link}, "CRLF line end"},
      {token_ + " \n", false, ShellCommand::Activate{}, "a later start without a link"},
      {token_ + "\n", false, ShellCommand::Activate{}, "no blank before the line feed"},
      {token_ + "\u3000\n", false, ShellCommand::Activate{}, "Unicode white space ends the line"},
      {token_ + " " + link, true, ShellCommand::Activate{link}, "the stream ends instead of a line feed"},
      {token_ + " " + link + "\nsecond line\n", false, ShellCommand::Activate{link}, "only the first line counts"},
      {token_ + " " + longest_link + "\n", false, ShellCommand::Activate{longest_link}, "8 KiB exactly"},
      {token_ + " " + longest_link + "a\n", false, std::nullopt, "one byte over 8 KiB"},
      {token_ + " " + std::string(100000, 'a') + "\n", false, std::nullopt, "far over 8 KiB"},
      {upper(token_) + " " + link + "\n", false, std::nullopt, "the token in upper case"},
      {token_ + "0 " + link + "\n", false, std::nullopt, "a longer token"},
      {token_.substr(1) + " " + link + "\n", false, std::nullopt, "a shorter token"},
      {" " + token_ + " " + link + "\n", false, std::nullopt, "a blank before the token"},
      {token_ + " \xff\n", false, std::nullopt, "not UTF-8"},
      {"", true, std::nullopt, "nothing at all"},
  };
  int accepted = 0;
  for (const auto& c : cases) {
    const Seen seen = talk(c.request, c.half_close);
    EXPECT_TRUE(seen.ended) << c.why;
    const auto command = sent();
    if (c.want) {
      ++accepted;
      EXPECT_EQ(seen.reply, "ok\n") << c.why;
      EXPECT_EQ(command, ShellCommand{*c.want}) << c.why;
    } else {
      EXPECT_EQ(seen.reply, "") << c.why;
      EXPECT_FALSE(command.has_value()) << c.why;
    }
  }
  EXPECT_EQ(repaints_, accepted) << "one repaint after each accepted request";
}

TEST_F(Listening, SilentPeerIsClosedAfterTheDeadlineThenTheNextIsServed) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<Seen> silent;
  std::thread silent_peer([&] { silent = talk(""); });
  // Queued behind the silent peer, which the listener is busy with.
  std::this_thread::sleep_for(50ms);
  const Seen next = talk(token_ + " \n");
  silent_peer.join();
  ASSERT_TRUE(silent.has_value());
  EXPECT_TRUE(silent->ended);
  EXPECT_EQ(silent->reply, "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, kRequestTimeout - 50ms) << "closed before its deadline";
  EXPECT_EQ(next.reply, "ok\n");
  EXPECT_EQ(sent(), ShellCommand{ShellCommand::Activate{}});
}

TEST_F(Listening, LaterStartHandsOverThroughTheInstanceFile) {
  const std::string link = "vardune://join/4f2a";
  const std::string port = std::to_string(port_);
  struct Case {
    std::string file;
    std::optional<std::string> link;
    HandOver want;
    const char* why;
  };
  const Case cases[] = {
      {port + "\n" + token_ + "\n", link, HandOver::kAccepted, "the file as written"},
      {port + "\n" + token_ + "\n", no_link(), HandOver::kAccepted, "a later start without a link"},
      {"+" + port + "\n" + token_ + "\n", link, HandOver::kAccepted, "a plus sign before the port"},
      {port + "\r\n" + token_ + "\r\n", link, HandOver::kAccepted, "CRLF line ends"},
      {port + " \n" + token_ + "\n", link, HandOver::kNoInstance, "a blank after the port: no connection"},
      {"-" + port + "\n" + token_ + "\n", link, HandOver::kNoInstance, "a negative port: no connection"},
      {"70000\n" + token_ + "\n", link, HandOver::kNoInstance, "a port above 65535"},
      {"\n" + token_ + "\n", link, HandOver::kNoInstance, "no port"},
      {port + "\n", link, HandOver::kNoInstance, "no token line"},
      {port + "\n" + upper(token_) + "\n", link, HandOver::kRefused, "the token in upper case is refused"},
  };
  for (const auto& c : cases) {
    settings_.write(c.file);
    EXPECT_EQ(hand_over(c.link, within_the_limit()), c.want) << c.why;
    const auto command = sent();
    if (c.want == HandOver::kAccepted) {
      EXPECT_EQ(command, ShellCommand{ShellCommand::Activate{c.link}}) << c.why;
    } else {
      EXPECT_FALSE(command.has_value()) << c.why;
    }
  }
  fs::remove(settings_.file());
  EXPECT_EQ(hand_over(link, within_the_limit()), HandOver::kNoInstance) << "no instance file";
  EXPECT_FALSE(sent().has_value());
}

// A later start that has only just begun may be slow to send its request on a busy machine: the
// link still goes through. (With 800 ms for the request, a start that slow was refused, and its
// link lost.)
TEST_F(Listening, ARequestSlowToComeIsStillServed) {
  const std::string link = "https://relay.example/invite/abc";
  const Seen seen = talk(token_ + " " + link + "\n", false, 1500ms);
  EXPECT_EQ(seen.reply, "ok\n");
  EXPECT_EQ(sent(), ShellCommand{ShellCommand::Activate{link}});
}

// A link the running instance cannot take must not make the later start a second instance.
TEST_F(Listening, ALinkOverTheCapIsRefusedNotTakenForNoInstance) {
  struct Case {
    std::size_t length;
    const char* why;
  };
  const Case cases[] = {
      {kMaxRequestLine - token_.size() - 1, "one byte over 8 KiB with the line feed"},
      {100000, "far over: the listener closes while the request is still being written"},
      {4 << 20, "more than the connection buffers: the write itself meets the closed connection"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hand_over_to(port_, token_, std::string(c.length, 'a')), HandOver::kRefused) << c.why;
    EXPECT_FALSE(sent().has_value()) << c.why;
  }
  EXPECT_EQ(hand_over_to(port_, token_, std::string(kMaxRequestLine - token_.size() - 2, 'a')), HandOver::kAccepted)
      << "8 KiB exactly still goes";
}

// Any local program can open connections to the listener and say nothing.
TEST_F(Listening, SilentConnectionsDoNotHoldUpAHandOver) {
  asio::io_context io;
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 20; ++i) {
    silent.emplace_back(io);
    silent.back().connect({asio::ip::address_v4::loopback(), port_});
  }
  const std::string link = "https://relay.example/invite/abc";
  EXPECT_EQ(hand_over_to(port_, token_, link), HandOver::kAccepted);
  EXPECT_EQ(sent(), ShellCommand{ShellCommand::Activate{link}});
  // Each silent one is closed under its own deadline all the same.
  for (auto& socket : silent) {
    std::array<char, 16> buf;
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(buf), ec);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
}

TEST_F(Listening, ReceiverGoneStillAnswersOk) {
  commands_.reset();
  EXPECT_EQ(hand_over_to(port_, token_, "https://a.example/"), HandOver::kAccepted);
}

TEST_F(Listening, KeepsServingAfterAcceptFails) {
#ifdef _WIN32
  GTEST_SKIP() << "runs out of descriptors through the POSIX resource limit";
#else
  // The peer's socket exists before descriptors run out; then the listener's accepts fail.
  asio::io_context io;
  tcp::socket peer(io);
  peer.open(tcp::v4());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit exhausted = saved;
  exhausted.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
  peer.connect({asio::ip::address_v4::loopback(), port_});
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  boost::system::error_code ec;
  asio::write(peer, asio::buffer(token_ + " \n"), ec);
  ASSERT_FALSE(ec) << ec.message();
  std::string reply;
  asio::read(peer, asio::dynamic_buffer(reply), ec);
  EXPECT_EQ(reply, "ok\n");
  EXPECT_EQ(sent(), ShellCommand{ShellCommand::Activate{}});
#endif
}

// A connection's state as its peer can tell without waiting: still open, or ended by the other
// side (end of stream or reset).
bool ended_by_listener(tcp::socket& socket) {
  socket.non_blocking(true);
  std::array<char, 16> buf;
  boost::system::error_code ec;
  socket.read_some(asio::buffer(buf), ec);
  return ec && ec != asio::error::would_block && ec != asio::error::try_again;
}

// A later start that gave up (its deadline passed while the desktop was stopped or swapping) has
// said that the link was not handed over: the desktop that reads the request only afterwards
// must not act on it. (A desktop resumed after 5 s opened the link that the later start had
// reported as lost, beside the second desktop that the later start had become.) A start that
// ended without a word leaves a clean end, and so does the reset under wine: after a whole
// request line that is a sender gone as well.
TEST_F(Listening, ARequestWhoseSenderGaveUpIsDropped) {
  const std::string link = "https://relay.example/invite/abc";
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "clean end");
    // The listener's worker is held, as a stopped desktop is: the system still takes the
    // connection and its request.
    std::promise<void> resume;
    std::promise<void> held;
    asio::post(ex_, [&] {
      held.set_value();
      resume.get_future().wait();
    });
    held.get_future().wait();
    asio::io_context io;
    {
      tcp::socket gave_up(io);
      gave_up.connect({asio::ip::address_v4::loopback(), port_});
      asio::write(gave_up, asio::buffer(token_ + " " + link + "\n"));
      // How the later start ends its attempt.
      if (reset) gave_up.set_option(tcp::socket::linger(true, 0));
      gave_up.close();
    }
    resume.set_value();

    // A later start that still waits is served as ever, after the dropped one.
    EXPECT_EQ(hand_over_to(port_, token_, no_link()), HandOver::kAccepted);
    EXPECT_EQ(sent(), ShellCommand{ShellCommand::Activate{}});
    EXPECT_FALSE(sent().has_value()) << "the link of the start that gave up was opened";
  }
}

// Any local program can open connections and say nothing; the listener waits on a bounded number
// of them, and the one that has waited longest goes first, so a flood keeps out no hand-over.
TEST_F(Listening, WaitsOnAtMostTheCapAndTheOldestGoesFirst) {
  constexpr std::size_t kBeyond = 8;
  asio::io_context io;
  std::vector<tcp::socket> silent;
  for (std::size_t i = 0; i < kMaxWaiting + kBeyond; ++i) {
    silent.emplace_back(io);
    silent.back().connect({asio::ip::address_v4::loopback(), port_});
  }
  const std::string link = "https://relay.example/invite/abc";
  EXPECT_EQ(hand_over_to(port_, token_, link), HandOver::kAccepted);
  EXPECT_EQ(sent(), ShellCommand{ShellCommand::Activate{link}});
  // Each of the last accepts closed the oldest silent one, the hand-over's too. The listener did
  // that before it read the hand-over, and within the silent ones' own deadline.
  for (std::size_t i = 0; i < silent.size(); ++i) {
    EXPECT_EQ(ended_by_listener(silent[i]), i <= kBeyond) << "silent connection " << i << " of " << silent.size();
  }
}

// A stand-in for whatever program holds the port named in the instance file: it accepts one
// connection, reads the request and answers `reply` after `delay`, or stays silent when there is
// none.
class OtherProgram {
 public:
  explicit OtherProgram(std::optional<std::string> reply, std::chrono::milliseconds delay = 0ms) {
    auto bound = serve::bind_loopback(rt_.executor());
    port_ = bound->port;
    task_ = ScopedTask(spawn(rt_.executor(), serve(std::move(bound->acceptor), std::move(reply), delay)));
  }
  std::uint16_t port() const { return port_; }

 private:
  static asio::awaitable<void> serve(tcp::acceptor acceptor, std::optional<std::string> reply,
                                     std::chrono::milliseconds delay) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    std::array<char, 256> buf;
    co_await socket.async_read_some(asio::buffer(buf), kTuple);
    if (delay > 0ms) co_await asio::steady_timer(socket.get_executor(), delay).async_wait(kTuple);
    if (!reply) {
      co_await asio::steady_timer(socket.get_executor(), kPatience).async_wait(kTuple);
      co_return;
    }
    co_await asio::async_write(socket, asio::buffer(*reply), kTuple);
  }

  Runtime rt_{1};
  std::uint16_t port_ = 0;
  ScopedTask task_;
};

TEST(HandOverTest, OnlyAnOkReplyCounts) {
  struct Case {
    std::optional<std::string> reply;  // nothing: accepts and never answers
    HandOver want;
    const char* why;
  };
  const Case cases[] = {
      {"ok\n", HandOver::kAccepted, "our listener's reply"},
      {"ok", HandOver::kAccepted, "the reply ends with the stream"},
      {" ok \r\n", HandOver::kAccepted, "white space around it"},
      {"ok\nmore", HandOver::kAccepted, "only the first line is read"},
      {"OK\n", HandOver::kNoInstance, "another case"},
      {"no\n", HandOver::kNoInstance, "another word"},
      {"", HandOver::kRefused, "closed without a reply, as our listener refuses"},
      {"\xffok\n", HandOver::kNoInstance, "not UTF-8"},
      {std::string(9000, ' ') + "ok\n", HandOver::kNoInstance, "longer than any reply of ours"},
      {std::nullopt, HandOver::kNoInstance, "a program that accepts and stays silent: the read times out"},
  };
  for (const auto& c : cases) {
    OtherProgram other(c.reply);
    EXPECT_EQ(hand_over_to(other.port(), "tok", "link"), c.want) << c.why;
  }
}

// A running instance that is slow to answer on a busy machine is still the running instance.
// (A later start that gave up on it after 800 ms opened a second desktop.)
TEST(HandOverTest, ASlowAnswerStillCounts) {
  OtherProgram slow("ok\n", 1500ms);
  EXPECT_EQ(hand_over_to(slow.port(), "tok", "link"), HandOver::kAccepted);
}

TEST(HandOverTest, NothingListeningOrNoAnswerToTheConnect) {
  testing::ClosedPort closed;
  EXPECT_EQ(hand_over_to(closed.port(), "tok", no_link()), HandOver::kNoInstance) << "refused";
  testing::SilentPort silent;
  if (!silent.silent()) GTEST_SKIP() << "this system answers every connection attempt";
  EXPECT_EQ(hand_over_to(silent.port(), "tok", no_link()), HandOver::kNoInstance) << "connect time-out";
}

// A program on the port named in the instance file that answers a byte now and then, never a
// line: it accepts one connection, reads the request and trickles until the connection fails.
class Trickler {
 public:
  Trickler() {
    auto bound = serve::bind_loopback(rt_.executor());
    port_ = bound->port;
    task_ = ScopedTask(spawn(rt_.executor(), serve(std::move(bound->acceptor), ended_)));
  }
  std::uint16_t port() const { return port_; }
  /// The other side ended the connection (its writes fail).
  bool ended() const { return ended_->load(); }

 private:
  static asio::awaitable<void> serve(tcp::acceptor acceptor, std::shared_ptr<std::atomic<bool>> ended) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    std::array<char, 256> buf;
    co_await socket.async_read_some(asio::buffer(buf), kTuple);
    for (;;) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer("o", 1), kTuple);
      if (ec) break;
      co_await asio::steady_timer(socket.get_executor(), 200ms).async_wait(kTuple);
    }
    ended->store(true);
  }

  Runtime rt_{1};
  std::uint16_t port_ = 0;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  ScopedTask task_;
};

// The later start's limit holds for the whole exchange, not for each read: a byte every 200 ms
// never lets a limit per read pass. (A byte every 4 s held a click for 40 s.) It resets the
// connection when it gives up.
TEST(HandOverTest, ATricklingPeerHoldsTheLaterStartNoLongerThanItsDeadline) {
  std::future<HandOver> later;  // ended after the trickler, which ends a start that still reads
  Trickler trickler;
  later = std::async(std::launch::async, [&] { return hand_over_to(trickler.port(), "tok", "link"); });
  ASSERT_EQ(later.wait_for(kPatience), std::future_status::ready) << "still held by the trickling peer";
  EXPECT_EQ(later.get(), HandOver::kNoInstance);
  EXPECT_TRUE(vardune::testing::eventually([&] { return trickler.ended(); }, kPatience)) << "the connection stayed open";
}

// The start of a desktop, from the lock to the outcome. The fixture's listener stands for the
// running desktop; the test takes the lock itself where a desktop holds it.
TEST_F(Listening, ADesktopStartsOnlyWithTheLockAndOtherwiseHandsItsLinkOver) {
  const std::string link = "vardune://join/4f2a";
  const std::string own_file = format_instance_file(port_, token_);
  enum class File { kListener, kNone, kClosedPort, kListenerLater };
  struct Case {
    bool lock_held;
    File file;
    bool let_go_later;  // the holder lets go of the lock while the start waits
    std::optional<std::string> link;
    Claim::Outcome want;
    const char* why;
  };
  const Case cases[] = {
      {false, File::kNone, false, link, Claim::Outcome::kDesktop, "nobody holds the lock: this start is the desktop"},
      {false, File::kClosedPort, false, link, Claim::Outcome::kDesktop, "the file of a desktop that crashed"},
      {false, File::kListener, false, link, Claim::Outcome::kHandedOver, "a desktop of a build that took no lock"},
      {true, File::kListener, false, link, Claim::Outcome::kHandedOver, "the running desktop takes the link"},
      {true, File::kListener, false, no_link(), Claim::Outcome::kHandedOver, "the running desktop shows itself"},
      {true, File::kListenerLater, false, link, Claim::Outcome::kHandedOver,
       "the desktop is starting too: its file comes a moment later"},
      {true, File::kListener, false, std::string(kMaxRequestLine, 'a'), Claim::Outcome::kRefused,
       "a link the running desktop refuses"},
      {true, File::kNone, true, link, Claim::Outcome::kDesktop, "the desktop quits while the start waits"},
      {true, File::kNone, false, link, Claim::Outcome::kNoAnswer, "a desktop that never answers"},
      {true, File::kClosedPort, false, link, Claim::Outcome::kNoAnswer, "a desktop whose file is the last one's"},
  };
  const fs::path lock_file = settings_.dir() / "gui.lock";
  testing::ClosedPort closed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::optional<platform::InstanceLock> held;
    if (c.lock_held) {
      auto taken = platform::InstanceLock::try_take(lock_file);
      ASSERT_TRUE(taken.ok() && taken->has_value());
      held = std::move(**taken);
    }
    switch (c.file) {
      case File::kListener: settings_.write(own_file); break;
      case File::kClosedPort: settings_.write(format_instance_file(closed.port(), token_)); break;
      case File::kNone:
      case File::kListenerLater: fs::remove(settings_.file()); break;
    }
    std::thread meanwhile([&] {
      if (c.file != File::kListenerLater && !c.let_go_later) return;
      std::this_thread::sleep_for(300ms);
      if (c.file == File::kListenerLater) settings_.write(own_file);
      if (c.let_go_later) held.reset();
    });
    Result<Claim> claim = claim_desktop(c.link);
    meanwhile.join();
    ASSERT_TRUE(claim.ok()) << claim.error().to_string();
    EXPECT_EQ(claim->outcome, c.want);
    EXPECT_EQ(claim->lock.has_value(), c.want == Claim::Outcome::kDesktop);
    if (c.want == Claim::Outcome::kDesktop) {
      EXPECT_EQ(platform::InstanceLock::holder(lock_file), platform::current_process_id()) << "the lock file names it";
      EXPECT_FALSE(platform::InstanceLock::try_take(lock_file)->has_value()) << "the lock is held";
    }
    if (c.want == Claim::Outcome::kNoAnswer) {
      EXPECT_EQ(claim->holder, platform::current_process_id()) << "the holder is named";
    }
    const auto command = sent();
    if (c.want == Claim::Outcome::kHandedOver) {
      EXPECT_EQ(command, ShellCommand{ShellCommand::Activate{c.link}});
    } else {
      EXPECT_FALSE(command.has_value());
    }
  }
}

// A desktop that ends while a start's link waits for it: the system resets the connections that
// its listener had not taken yet, which reads like a refusal. The start goes on and becomes the
// desktop. (A desktop killed while two starts waited on it left both saying "refused the link" and
// no desktop at all.)
TEST(ClaimTest, ADesktopThatEndsWhileTheLinkWaitsLeavesTheStartTheDesktop) {
  struct Case {
    bool file_left;  // a desktop that crashed leaves its file; one that quits removes it first
    const char* why;
  };
  const Case cases[] = {{true, "a desktop that crashed or was killed"}, {false, "a desktop that quits"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScratchSettings settings;
    fs::create_directories(settings.dir());
    const fs::path lock_file = settings.dir() / "gui.lock";
    auto taken = platform::InstanceLock::try_take(lock_file);
    ASSERT_TRUE(taken.ok() && taken->has_value());
    std::optional<platform::InstanceLock> held = std::move(**taken);

    // The desktop that ends: it takes the request, then goes as the system ends a process, its
    // lock first, its connections reset.
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    settings.write(format_instance_file(acceptor.local_endpoint().port(), "tok"));
    std::thread desktop([&] {
      tcp::socket socket(io);
      acceptor.accept(socket);
      std::array<char, 64> buf;
      boost::system::error_code ec;
      socket.read_some(asio::buffer(buf), ec);
      if (!c.file_left) fs::remove(settings.file());
      held.reset();
      socket.set_option(tcp::socket::linger(true, 0), ec);
      socket.close(ec);
      acceptor.close(ec);
    });
    Result<Claim> claim = claim_desktop(std::string("vardune://join/4f2a"));
    desktop.join();
    ASSERT_TRUE(claim.ok()) << claim.error().to_string();
    EXPECT_EQ(claim->outcome, Claim::Outcome::kDesktop);
    EXPECT_TRUE(claim->lock.has_value());
  }
}

TEST(HandOverReportTest, SaysWhichDesktopDoesNotAnswerAndWhatWasNotHandedOver) {
#ifdef _WIN32
  const std::string end = "`taskkill /F /PID 4242`";
#else
  const std::string end = "`kill -9 4242`";
#endif
  struct Case {
    Error error;
    std::optional<std::string> link;
    std::string message;
    std::string hint;
    const char* why;
  };
  const Case cases[] = {
      {no_answer_error(4242), no_link(), "A vardune desktop (process 4242) is running but does not answer",
       "Try again once it answers, or end it with " + end, "a start without a link"},
      {no_answer_error(4242), "vardune://invite/abc", "A vardune desktop (process 4242) is running but does not answer",
       "Try again once it answers, or end it with " + end + ". The link was not handed over: \"vardune://invite/abc\"",
       "the link it could not hand over"},
      {no_answer_error(std::nullopt), "https://r.example/x", "A vardune desktop is running but does not answer",
       "Try again once it answers, or end it and start vardune again. The link was not handed over: "
       "\"https://r.example/x\"",
       "a holder that has not written its process id yet"},
      {refused_error(), "https://r.example/\x1b[2J", "The vardune desktop that is already running refused the link",
       "The link was not handed over: \"https://r.example/\\u{1b}[2J\"", "control characters in the link stay visible"},
      {refused_error(), no_link(), "The vardune desktop that is already running refused the link", "", "no link"},
  };
  for (const auto& c : cases) {
    const Error shown = with_link_not_handed_over(c.error, c.link);
    EXPECT_EQ(shown.to_string(), c.message) << c.why;
    EXPECT_EQ(shown.hint(), c.hint) << c.why;
  }
}

}  // namespace
}  // namespace vardune::gui::instance
