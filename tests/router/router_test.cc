/*
 * Starts the router with start against loopback fake targets, folder servers and a TLS service,
 * and talks to it as a visitor over raw sockets. Visitor keeps one connection and one read buffer
 * across requests, so keep-alive, pipelined requests and closing can be watched one answer at a
 * time. The tests cover several things: forwarding by prefix with the request unchanged, cutting
 * the prefix for folder routes, and 502 answers for targets that refuse, time out or fail TLS.
 * They also cover upgrade and websocket bridging, a bound on the size of a request head, and that
 * neither stopping the router nor a failed start leaves a folder server listening.
 */
#include "router/router.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/runtime.h"
#include "serve/loopback.h"
#include "support/closed_port.h"
#include "support/fake_target.h"
#include "support/local_service.h"
#include "support/silent_port.h"
#include "support/tls_cert.h"

namespace vardune::router {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using testing::FakeTarget;
using testing::SilentPort;

// These are the exact bytes the router sends for every failed target in these tests. There is no
// body and no Connection header, and the visitor connection stays open afterwards.
constexpr const char* kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";

/// One visitor connection to the router, read one answer at a time.
class Visitor {
 public:
  // The connect blocks, and io_ is never run, so every read and write on this socket is
  // synchronous.
  explicit Visitor(std::uint16_t port) : socket_(io_) { socket_.connect({asio::ip::address_v4::loopback(), port}); }
  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  /// The next answer: its head and as many body bytes as its Content-Length says.
  std::string answer() {
    boost::system::error_code ec;
    // read_until may read past the blank line, so n is only the length of the head. Any extra
    // bytes stay in buf_, for this answer's body or for the next answer.
    const auto n = asio::read_until(socket_, buf_, "\r\n\r\n", ec);
    // An error, such as the router closing first, gives an empty answer instead of an exception.
    if (ec) return "";
    std::string all(asio::buffers_begin(buf_.data()), asio::buffers_end(buf_.data()));
    std::string head = all.substr(0, n);
    buf_.consume(n);
    std::size_t length = 0;
    // Only this exact capitalisation is looked for; 16 is the length of "Content-Length: ". An
    // answer without this header is treated as having no body.
    if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    // Reads only the body bytes that are still missing, so a following answer is not pulled in
    // unless it had already arrived.
    if (buf_.size() < length) asio::read(socket_, buf_, asio::transfer_exactly(length - buf_.size()), ec);
    std::string body(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + length);
    // Consuming exactly the head and the body leaves any pipelined next answer in buf_ for the
    // next call.
    buf_.consume(length);
    return head + body;
  }
  /// True when the router has closed the connection (nothing more arrives).
  bool closed() {
    boost::system::error_code ec;
    char c;
    // Blocks until a byte, end of stream or a reset arrives. A byte that does arrive is thrown
    // away, and the connection then counts as not closed.
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  tcp::socket& socket() { return socket_; }
  /// The next answer, or "" when none of it has arrived within `limit`.
  std::string answer_within(std::chrono::milliseconds limit) {
    // Bytes left in buf_ from earlier reads may already hold the next answer, so the poll is
    // skipped in that case.
    if (buf_.size() == 0) {
#ifdef _WIN32
      WSAPOLLFD ready{socket_.native_handle(), POLLIN, 0};
      // A result other than exactly one ready socket, which includes 0 on time-out and an error,
      // gives an empty string.
      if (::WSAPoll(&ready, 1, static_cast<int>(limit.count())) != 1) return "";
#else
      pollfd ready{socket_.native_handle(), POLLIN, 0};
      // The same rule holds here: only a single readable socket goes on to answer().
      if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return "";
#endif
    }
    // After a successful poll, answer() still blocks until the whole answer is in. The limit
    // covers only the arrival of its first bytes.
    return answer();
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  asio::streambuf buf_;
};

// Content-Length is computed from the body, so Visitor::answer reads exactly that body. Any extra
// headers must end in CRLF. For example, ok_answer("api") ends with "Content-Length:
// 3\r\n\r\napi".
std::string ok_answer(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An address route on loopback. tls decides whether the router speaks TLS to the target.
spec::Route address_route(const std::string& prefix, std::uint16_t port, bool tls = false) {
  return {spec::TargetAddr{"127.0.0.1", port, tls}, prefix};
}

/// Answers one request with its request line, then waits until the router has read the answer
/// and gone.
asio::awaitable<void> answer_request_line(asio::ssl::stream<asio::ip::tcp::socket>& tls) {
  std::string head;
  char buffer[4096];
  // Keeps reading until the blank line. A read error ends the coroutine without an answer.
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto [rec, n] = co_await tls.async_read_some(asio::buffer(buffer), kTuple);
    if (rec) co_return;
    head.append(buffer, n);
  }
  // The body is the request line. For a visitor request to /s/a?b=1 it is "GET /s/a?b=1 HTTP/1.1",
  // because address routes keep their prefix.
  const std::string answer = ok_answer(head.substr(0, head.find("\r\n")));
  co_await asio::async_write(tls, asio::buffer(answer), kTuple);
  // Keeps reading until the router goes, so this service never closes the connection first.
  for (;;) {
    auto [rec, n] = co_await tls.async_read_some(asio::buffer(buffer), kTuple);
    if (rec) co_return;
  }
}

/// An https service with a fresh self-signed certificate that answers each request with its
/// request line.
class TlsTarget : public testing::TlsService {
 public:
  // The TlsService base is constructed with answer_request_line as its handler.
  TlsTarget() : TlsService(answer_request_line) {}
};

class RouterTest : public ::testing::Test {
 protected:
  // Runs start to completion on rt_. A failed start is only recorded as a test failure here, so
  // tests that expect a failure call start directly.
  Started start_router(std::vector<spec::Route> routes) {
    auto started = rt_.block_on(start(std::move(routes)));
    EXPECT_TRUE(started.ok()) << started.error().to_string();
    return std::move(*started);
  }
  Runtime rt_{4};
};

TEST_F(RouterTest, ForwardsByPrefixWithHostAndHeaderCaseAsSent) {
  FakeTarget main(FakeTarget::answering(ok_answer("main", "Set-Cookie: a=1\r\n")));
  FakeTarget api(FakeTarget::answering(ok_answer("api", "X-Answer-Case: Kept\r\n")));
  auto router = start_router({address_route("/", main.port()), address_route("/api", api.port())});

  Visitor v(router.port);
  // The Host and a custom header in mixed case go through. The head check below shows the target
  // gets these bytes exactly as sent, with the prefix included.
  v.send("GET /api/x?y=1 HTTP/1.1\r\nHost: public.example\r\nX-Custom-Id: 7\r\n\r\n");
  const std::string answer = v.answer();
  EXPECT_NE(answer.find("X-Answer-Case: Kept\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\napi")) << answer;
  ASSERT_EQ(api.heads().size(), 1u);
  EXPECT_EQ(api.heads()[0], "GET /api/x?y=1 HTTP/1.1\r\nHost: public.example\r\nX-Custom-Id: 7\r\n\r\n")
      << "the target gets the request unchanged, no header added";

  // Each of these misses /api: one has no segment boundary, one differs in case, and one has an
  // escape that is not decoded. So main answers all three.
  for (const char* path : {"/apix", "/API", "/ap%69"}) {
    v.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string got = v.answer();
    EXPECT_TRUE(got.ends_with("main")) << path;
    EXPECT_NE(got.find("Set-Cookie: a=1\r\n"), std::string::npos);
  }
  // Three requests went over one visitor connection and gave three heads at main. FakeTarget reads
  // one request on each connection it accepts.
  EXPECT_EQ(main.heads().size(), 3u) << "one connection to the target per request";
}

TEST_F(RouterTest, FolderRouteGetsThePathWithoutItsPrefix) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "a.txt", "file a");
  testing::write_file(dir.path() / "docs" / "b.txt", "file b");
  FakeTarget main(FakeTarget::answering(ok_answer("main")));
  auto router = start_router({address_route("/", main.port()), {spec::Folder{dir.str()}, "/files"}});
  // Folder routes come back rewritten to the address of their file server, with strip_prefix set.
  ASSERT_EQ(router.routes.size(), 2u);
  EXPECT_TRUE(router.routes[1].strip_prefix);

  EXPECT_TRUE(testing::exchange(router.port, "GET /files/a.txt?x=1 HTTP/1.1\r\n\r\n").ends_with("\r\n\r\nfile a"));
  EXPECT_TRUE(testing::exchange(router.port, "GET /files/docs/b.txt HTTP/1.1\r\n\r\n").ends_with("file b"));
  // /files/docs reaches the file server as /docs, so its redirect names /docs/ and not
  // /files/docs/.
  EXPECT_EQ(testing::exchange(router.port, "GET /files/docs HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /docs/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
      << "the file server's redirect comes back unchanged";
  // /files alone becomes /, which gets the folder's index listing.
  EXPECT_NE(testing::exchange(router.port, "GET /files HTTP/1.1\r\n\r\n").find("Index of /"), std::string::npos);
  Visitor v(router.port);
  // /filesx has no segment boundary after /files, so it goes to main.
  v.send("GET /filesx HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(v.answer().ends_with("main"));

  // Targets that the HTTP parser takes reach the file server as they came, as they would on a
  // folder tunnel without routes.
  testing::write_file(dir.path() / "a{b}", "braces");
  // A file really named a{b} is served with 200. The %zz target and the caf\xC3\xA9|^ name match
  // no file, so the file server answers 404.
  const struct {
    std::string request_target;
    std::string answer_start;
  } raw[] = {
      {"/files/a{b}", "HTTP/1.1 200 OK"},
      {"/files/a.txt?filter={\"a\":1}", "HTTP/1.1 200 OK"},
      {"/files/%zz", "HTTP/1.1 404 Not Found"},
      {"/files/caf\xC3\xA9|^", "HTTP/1.1 404 Not Found"},
  };
  for (const auto& r : raw) {
    const std::string answer = testing::exchange(router.port, "GET " + r.request_target + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(answer.starts_with(r.answer_start)) << r.request_target << ": " << answer.substr(0, 40);
  }
}

TEST_F(RouterTest, FailedTargetsAnswer502AndTheConnectionGoesOn) {
  // plain sends its greeting as soon as it accepts, without waiting, so the router's TLS handshake
  // to it fails.
  FakeTarget plain(nullptr, ok_answer("not tls"));
  const testing::ClosedPort refusing;
  auto router = start_router({address_route("/", refusing.port()), address_route("/tls", plain.port(), /*tls=*/true)});
  Visitor v(router.port);
  // /again goes back to the refusing target on the same connection. It shows that a 502 does not
  // end the visitor connection.
  for (const char* path : {"/", "/tls/x", "/again"}) {
    v.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(v.answer(), kBadGateway) << path;
  }
}

TEST_F(RouterTest, TargetThatNeverAcceptsAnswers502AfterTheConnectTimeOut) {
  SilentPort silent;
  // Without a port whose connect hangs, no time-out can happen, so the test skips.
  if (!silent.silent()) GTEST_SKIP() << "this system answers every connection attempt on loopback";
  FakeTarget main(FakeTarget::answering(ok_answer("main")));
  auto started = rt_.block_on(
      start({address_route("/", main.port()), address_route("/slow", silent.port())}, std::chrono::milliseconds(200)));
  ASSERT_TRUE(started.ok()) << started.error().to_string();

  Visitor v(started->port);
  v.send("GET /slow/x HTTP/1.1\r\nHost: h\r\n\r\n");
  // Well below the default time-out, so only the one given to start can bring the answer.
  EXPECT_EQ(v.answer_within(std::chrono::seconds(5)), kBadGateway);
  // The same visitor connection still reaches main after the time-out.
  v.send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(v.answer().ends_with("main")) << "the connection goes on after the 502";
}

TEST_F(RouterTest, TlsTargetWithASelfSignedCertificateIsReached) {
  TlsTarget secure;
  FakeTarget main(FakeTarget::answering(ok_answer("main")));
  auto router = start_router({address_route("/", main.port()), address_route("/s", secure.port(), /*tls=*/true)});
  Visitor v(router.port);
  for (const char* path : {"/s/a?b=1", "/s"}) {
    v.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    // The request line echoed by the TLS service shows the router completed the handshake with the
    // self-signed service and forwarded the path with its /s prefix.
    EXPECT_EQ(v.answer(), ok_answer(std::string("GET ") + path + " HTTP/1.1")) << path;
  }
  // Neither request fell through to main.
  EXPECT_TRUE(main.heads().empty());
}

TEST_F(RouterTest, KeepAliveCarriesRequestsOneAfterAnother) {
  FakeTarget target([](tcp::socket& s, const std::string& head, const std::string&) {
    // The body is the request line cut at the space after the path. For "GET /one HTTP/1.1",
    // find(' ', 4) finds the space after /one, which gives "GET /one".
    const std::string body = head.substr(0, head.find(' ', 4));
    boost::system::error_code ec;
    asio::write(s, asio::buffer(ok_answer(body)), ec);
  });
  auto router = start_router({address_route("/", target.port())});
  Visitor v(router.port);
  // Both requests at once: the second waits in the router's buffer until the first is answered.
  v.send("GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /two HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(v.answer().ends_with("GET /one"));
  EXPECT_TRUE(v.answer().ends_with("GET /two"));
  // Connection: close makes the router send the answer and then close the visitor connection.
  v.send("GET /three HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(v.answer().ends_with("GET /three"));
  EXPECT_TRUE(v.closed()) << "the visitor asked to close";
}

TEST_F(RouterTest, UpgradesOnlyWhenAskedAndAnswered101) {
  FakeTarget plain200(FakeTarget::answering(ok_answer("no upgrade")));
  // This target answers 101 even though the request asked for no upgrade.
  FakeTarget unasked101(FakeTarget::answering("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"));
  auto router = start_router({address_route("/", plain200.port()), address_route("/u", unasked101.port())});

  Visitor v(router.port);
  // Asked to upgrade but answered 200, the router forwards the 200 unchanged, and the connection
  // can still be used.
  v.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_EQ(v.answer(), ok_answer("no upgrade"));
  v.send("GET /u HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(v.answer(), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n");
  // A 101 that nobody asked for is passed on, and then the connection closes.
  EXPECT_TRUE(v.closed()) << "no bridge, and the connection cannot go on";
}

TEST_F(RouterTest, BridgedUpgradeKeepsTheTargetsHeaderNamesAndOrder) {
  const struct {
    std::string target_head;
    std::string visitor_head;
    const char* why;
  } cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nX-Before: 1\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: abc\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nX-Before: 1\r\nConnection: upgrade\r\n"
       "Sec-WebSocket-Accept: abc\r\n\r\n",
       "values replaced where they stand, names as the target wrote them"},
      {"HTTP/1.1 101 Switching Protocols\r\nX-Only: 1\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\nX-Only: 1\r\nupgrade: websocket\r\nconnection: upgrade\r\n\r\n",
       "missing ones are added at the end"},
      {"HTTP/1.1 101 Switching Protocols\r\nconnection: keep-alive\r\nUPGRADE: a\r\nConnection: x\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nUPGRADE: websocket\r\n\r\n",
       "a repeated one goes"},
  };
  // Each case gets a new target and a new router, because a bridged upgrade takes over the visitor
  // connection.
  for (const auto& c : cases) {
    FakeTarget target(FakeTarget::answering(c.target_head));
    auto router = start_router({address_route("/", target.port())});
    Visitor v(router.port);
    v.send("GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    EXPECT_EQ(v.answer(), c.visitor_head) << c.why;
  }
}

TEST_F(RouterTest, WebsocketEchoThroughTheRouter) {
  namespace websocket = boost::beast::websocket;
  FakeTarget echo([](tcp::socket& s, const std::string& head, const std::string&) {
    // Hand the head that the fake already read to the websocket, then echo until closed.
    websocket::stream<tcp::socket&> ws(s);
    boost::system::error_code ec;
    ws.accept(asio::buffer(head), ec);
    if (ec) return;
    for (;;) {
      boost::beast::flat_buffer msg;
      ws.read(msg, ec);
      if (ec) return;
      // Sends the reply with the same frame type as the message it received.
      ws.text(ws.got_text());
      ws.write(msg.data(), ec);
      if (ec) return;
    }
  });
  // The main route points at port 1 and is not expected to be used, because every request here
  // goes to /ws.
  auto router = start_router({address_route("/", 1), address_route("/ws", echo.port())});

  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::address_v4::loopback(), router.port});
  websocket::response_type res;
  // The visitor asks for /ws/chat. The head check at the end shows the target received it with the
  // /ws prefix kept.
  ws.handshake(res, "visitor.example", "/ws/chat");
  EXPECT_EQ(res.result_int(), 101);
  EXPECT_EQ(res["upgrade"], "websocket");
  EXPECT_EQ(res["connection"], "upgrade");
  // The 100000-byte message carries the bridge well past a single small read.
  for (const std::string& text : std::vector<std::string>{"hello", std::string(100000, 'x'), "bye"}) {
    ws.write(asio::buffer(text));
    boost::beast::flat_buffer got;
    ws.read(got);
    EXPECT_EQ(boost::beast::buffers_to_string(got.data()), text);
  }
  // The closing handshake needs both directions of the bridge.
  boost::system::error_code ec;
  // A clean close needs the close frame to go through the router and come back.
  ws.close(websocket::close_code::normal, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_NE(echo.heads()[0].find("GET /ws/chat HTTP/1.1\r\n"), std::string::npos);
}

TEST_F(RouterTest, OverlongHeadIsRefusedWithBoundedMemory) {
  FakeTarget main(FakeTarget::answering(ok_answer("main")));
  auto router = start_router({address_route("/", main.port())});
  // When before is not positive, the memory check is skipped and only the answer is checked.
  const long before = testing::resident_kib();
  // Sends 10 MiB of head with no line end and no blank line. The router may answer 431 or just
  // close, and closing gives an empty answer.
  const std::string answer = testing::exchange(router.port, "GET /" + std::string(10 * 1024 * 1024, 'a'));
  EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 431 ")) << answer.substr(0, 100);
  if (before > 0) {
    // The bound allows the 10 MiB request, which is 10 × 1024 KiB, plus 4096 KiB of slack.
    EXPECT_LT(testing::resident_kib() - before, 10 * 1024 + 4096) << "KiB grown beyond the request itself";
  }
  // The oversized request never reached the target.
  EXPECT_TRUE(main.heads().empty());
}

TEST_F(RouterTest, StoppingTheRouterStopsItsFolderServers) {
  testing::TempDir a, b;
  FakeTarget main(FakeTarget::answering(ok_answer("main")));
  // The TLS address route keeps the host and port it was given. Only folder routes get a loopback
  // address of their own.
  auto router = start_router({address_route("/", main.port()),
                              {spec::Folder{a.str()}, "/a"},
                              {spec::TargetAddr{"localhost", 8443, true}, "/secure"},
                              {spec::Folder{b.str()}, "/b"}});
  ASSERT_EQ(router.routes.size(), 4u);
  EXPECT_EQ(router.routes[2], (RouterRoute{"/secure", "localhost", 8443, true, false}));
  const auto pa = router.routes[1].port, pb = router.routes[3].port;
  EXPECT_NE(pa, pb);
  EXPECT_EQ(router.routes[1], (RouterRoute{"/a", "127.0.0.1", pa, false, true}));
  // While the guard is held, pa accepts connections.
  EXPECT_FALSE(testing::refused(pa));
  // Assigning an empty TaskGuard replaces the router's guard. The loop below then gives the router
  // and both folder servers about a second to stop listening.
  router.guard = serve::TaskGuard();
  bool all_closed = false;
  for (int i = 0; i < 200 && !all_closed; ++i) {
    all_closed = testing::refused(router.port) && testing::refused(pa) && testing::refused(pb);
    if (!all_closed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(all_closed);
}

/// The TCP ports on which this process listens now: the listening sockets of the network
/// namespace whose socket is one of this process's open files.
std::set<std::uint16_t> own_listening_ports() {
  std::set<std::string> inodes;
  // A socket fd links to a name of the form socket:[inode].
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    // substr(8, size - 9) drops the 8 characters of "socket:[" and the closing bracket, which
    // leaves only the inode number.
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::uint16_t> ports;
  // These tables list every socket of the network namespace, so the rows are filtered by this
  // process's inodes.
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The tenth field is the inode. local holds the address and the port in hex, separated by a
      // colon.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != "0A" || !inodes.contains(inode)) continue;  // 0A: listening
      // The port after the colon is hexadecimal. For example, 1F90 gives 8080.
      ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

TEST_F(RouterTest, FailedFolderStopsTheServersAlreadyStarted) {
  testing::TempDir a, b;
  // This snapshot comes before start, so listeners that already existed are not counted against
  // this test.
  const std::set<std::uint16_t> before = own_listening_ports();
  // The folder for /c does not exist, so start fails after the folder servers for /a and /b have
  // begun listening.
  auto started = rt_.block_on(start({address_route("/", 1), {spec::Folder{a.str()}, "/a"},
                                     {spec::Folder{b.str()}, "/b"}, {spec::Folder{"/no/such/dir"}, "/c"}}));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().to_string(), "Cannot read directory /no/such/dir: No such file or directory");
  // The file servers of /a and /b were listening before /c failed; they must be closed again.
  std::set<std::uint16_t> left;
  // Checks up to 500 times, 10 ms apart, which is about five seconds, because the servers may
  // close on their own time after the failed start.
  for (int i = 0; i < 500; ++i) {
    left.clear();
    // Only ports that are new since the snapshot count.
    for (const std::uint16_t port : own_listening_ports()) {
      if (!before.contains(port)) left.insert(port);
    }
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(left.empty()) << left.size() << " folder server(s) still listening, first on port " << *left.begin();
}

}  // namespace
}  // namespace vardune::router
