#include "mux/connection.h"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <map>
#include <random>
#include <thread>

#include "base/runtime.h"
#include "base/task.h"
#include "mux/control_json.h"
#include "mux/transport.h"
#include "support/eventually.h"
#include "support/mux_frames.h"

namespace vardune::mux {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = StreamEvent::Kind;
using testing::encode_frame;
using testing::encode_window;

// An in-memory websocket: the test pushes what the relay "sends" and reads what the client wrote.
class FakeTransport : public Transport {
 public:
  struct Item {
    enum class What { kText, kBinary, kControlFrame } what;
    std::string data;
  };

  FakeTransport() {
    auto [in_tx, in_rx] = unbounded_channel<std::optional<Item>>();
    in_tx_.emplace(std::move(in_tx));
    in_rx_.emplace(std::move(in_rx));
    auto [wire_tx, wire_rx] = unbounded_channel<Message>();
    wire_tx_.emplace(std::move(wire_tx));
    wire.emplace(std::move(wire_rx));
  }

  void text(std::string s) { in_tx_->send(Item{Item::What::kText, std::move(s)}); }
  void binary(std::string s) { in_tx_->send(Item{Item::What::kBinary, std::move(s)}); }
  void protocol_ping() { in_tx_->send(Item{Item::What::kControlFrame, {}}); }
  void hang_up() { in_tx_->send(std::nullopt); }

  asio::awaitable<std::optional<Incoming>> read() override {
    for (;;) {
      auto item = co_await in_rx_->recv();
      if (aborted || !item || !*item) co_return std::nullopt;
      ++read_count;
      activity();
      if ((*item)->what == Item::What::kControlFrame) continue;
      const auto kind = (*item)->what == Item::What::kText ? Incoming::Kind::kText : Incoming::Kind::kBinary;
      co_return Incoming{kind, Bytes::copy_of((*item)->data)};
    }
  }
  asio::awaitable<bool> write(std::vector<Message>& batch) override {
    for (;;) {
      const auto seen = released_.epoch();
      if (!held_.load()) break;
      if (writes_held++ == 0) moved_at_.store(std::chrono::steady_clock::now().time_since_epoch().count());
      const bool released = co_await released_.wait(seen);
      --writes_held;
      if (!released || aborted) co_return false;
    }
    for (auto& m : batch) {
      if (aborted) co_return false;
      const bool close = m.kind == Message::Kind::kClose;
      wire_tx_->send(std::move(m));
      if (close) ++closes_written;
      // A relay answers the Close with its own, which ends the reading side.
      if (close && answers_close.load()) hang_up();
    }
    co_return true;
  }
  asio::awaitable<void> finish() override {
    finished = true;
    co_return;
  }
  // As a closed socket fails the write that waits for room in it.
  void abort() override {
    aborted = true;
    in_tx_->send(std::nullopt);
    released_.notify_all();
  }
  // Writes wait while held, as on a connection whose send buffer is full.
  void hold_writes() { held_.store(true); }
  // A held write took some bytes: the peer reads, slowly.
  void move_some() { moved_at_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
  std::optional<std::chrono::steady_clock::time_point> stalled_since() const override {
    if (writes_held.load() == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(moved_at_.load()));
  }
  void release_writes() {
    held_.store(false);
    released_.notify_all();
  }

  std::atomic<bool> aborted{false};
  std::atomic<bool> finished{false};
  std::atomic<int> writes_held{0};  // writes waiting for release_writes()
  std::atomic<bool> answers_close{true};
  std::atomic<int> read_count{0};  // messages the reader took
  std::atomic<int> closes_written{0};
  std::optional<Receiver<Message>> wire;

 private:
  std::optional<UnboundedSender<std::optional<Item>>> in_tx_;
  std::optional<Receiver<std::optional<Item>>> in_rx_;
  std::optional<UnboundedSender<Message>> wire_tx_;
  std::atomic<bool> held_{false};
  std::atomic<std::chrono::steady_clock::rep> moved_at_{0};
  Notify released_;
};

struct ConnectionFixture : ::testing::Test {
  void start(MuxOptions options = quiet()) {
    transport = std::make_shared<FakeTransport>();
    conn.emplace(start_connection(asio::make_strand(rt.executor()), transport, options));
  }
  static MuxOptions quiet() {
    MuxOptions o;
    o.ping_interval = 1h;
    o.silence_limit = 1h;
    return o;
  }

  // The next message the client wrote, or nullopt after `wait`.
  std::optional<Message> written(std::chrono::milliseconds wait = 5000ms) {
    return transport->wire->recv_blocking_until(std::chrono::steady_clock::now() + wait);
  }
  std::optional<nlohmann::json> control(std::chrono::milliseconds wait = 5000ms) {
    return conn->control.recv_blocking_until(std::chrono::steady_clock::now() + wait);
  }
  std::optional<IncomingStream> incoming(std::chrono::milliseconds wait = 5000ms) {
    return conn->incoming.recv_blocking_until(std::chrono::steady_clock::now() + wait);
  }
  StreamEvent recv(StreamReader& reader) {
    return rt.block_on([](StreamReader& r) -> asio::awaitable<StreamEvent> { co_return (co_await r.recv()).value(); }(reader));
  }
  void wait_until_ended() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!conn->control.ended() && std::chrono::steady_clock::now() < deadline) {
      if (auto m = conn->control.recv_blocking_until(deadline)) continue;
    }
  }

  // Lets every task of the connection end before the runtime goes, so none is left parked.
  void TearDown() override {
    conn.reset();
    if (!transport) return;
    transport->hang_up();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (transport.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(transport.use_count(), 1) << "a connection task is still running";
  }

  Runtime rt{2};
  std::shared_ptr<FakeTransport> transport;
  std::optional<Connection> conn;
};

TEST_F(ConnectionFixture, PingIsAnsweredAndOnlySessionMessagesReachTheSession) {
  start();
  struct Case {
    const char* text;
    const char* why;
  } dropped[] = {
      {R"({"type":"pong"})", "pong needs nothing"},
      {R"([{"type":"hello"}])", "an array"},
      {R"({"kind":"hello"})", "no type"},
      {R"({"type":5})", "numeric type"},
      {R"({"type":"hello"} x)", "text after the value"},
      {"not json", "not JSON"},
  };
  transport->text(R"( {"type":"ping"} )");
  for (const auto& c : dropped) transport->text(c.text);
  transport->text(R"({"type":"hello","n":1})");

  auto hello = control();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->dump(), R"({"n":1,"type":"hello"})") << "everything before it was dropped";
  auto pong = written();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, Message::Kind::kText);
  EXPECT_EQ(pong->data, R"({"type":"pong"})");
  // Anything the reader answered went out before the hello was handed on: a message queued now
  // comes right after the answers.
  EXPECT_TRUE(rt.block_on(conn->mux->send_json({{"type", "marker"}})).ok());
  auto next = written();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->data, R"({"type":"marker"})") << "exactly one answer";
}

TEST_F(ConnectionFixture, KeepalivePingsFollowTheInterval) {
  auto options = quiet();
  options.ping_interval = 20ms;
  start(options);
  for (int i = 0; i < 3; ++i) {
    auto m = written();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, R"({"type":"ping"})");
  }
}

TEST_F(ConnectionFixture, SilenceEndsTheConnectionAndResetsEveryStream) {
  auto options = quiet();
  options.silence_limit = 300ms;
  start(options);
  transport->binary(encode_frame(FrameType::kOpen, 2, R"(["tcp","r"])"));
  auto opened = incoming();
  ASSERT_TRUE(opened);
  // Protocol pings count as traffic: for several silence periods the connection stays up. Each
  // ping goes once the reader has taken the one before, however slowly the machine runs.
  const auto until = std::chrono::steady_clock::now() + 4 * options.silence_limit;
  while (std::chrono::steady_clock::now() < until && !transport->aborted.load()) {
    const int read = transport->read_count.load();
    transport->protocol_ping();
    ASSERT_TRUE(testing::eventually([&] { return transport->read_count.load() > read || transport->aborted.load(); }));
  }
  EXPECT_FALSE(transport->aborted.load());
  EXPECT_FALSE(conn->control.ended());
  wait_until_ended();
  EXPECT_TRUE(transport->aborted.load());
  EXPECT_TRUE(conn->control.ended());
  EXPECT_FALSE(incoming(0ms));
  EXPECT_EQ(recv(opened->stream.reader).kind, Kind::kReset);
  EXPECT_TRUE(conn->mux->is_closed());
}

// A relay that stops reading but goes on pinging: each ping is answered into the outgoing queue,
// which fills behind the write that cannot finish, so the reader is kept busy and never silent.
// What waits to go out and does not move ends the connection after the silence limit, as silence
// does, and every stream is reset; a write that moves, however slowly, ends nothing.
TEST_F(ConnectionFixture, OutputThatDoesNotMoveEndsTheConnectionLikeSilence) {
  struct Case {
    bool moving;
    const char* why;
  } cases[] = {
      {false, "nothing moves: the relay stopped reading"},
      {true, "a part moves now and then: a slow relay, not a lost one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto options = quiet();
    // Long enough for the moving case that a test thread held up by a busy machine does not look
    // like a stall.
    options.silence_limit = c.moving ? 2000ms : 300ms;
    start(options);
    transport->binary(encode_frame(FrameType::kOpen, 2, R"({"protocol":"tcp","remote":"a"})"));
    auto opened = incoming();
    ASSERT_TRUE(opened);
    transport->hold_writes();
    EXPECT_TRUE(rt.block_on(opened->stream.writer.send(std::string(1000, 'x'))).ok());
    ASSERT_TRUE(testing::eventually([&] { return transport->writes_held.load() == 1; }));
    // Pings faster than the queue takes their answers once the write is stuck; for a moving write,
    // for several limits, then it completes.
    const auto start_at = std::chrono::steady_clock::now();
    const auto patience = c.moving ? 4 * options.silence_limit : std::chrono::milliseconds(60s);
    while (!transport->aborted.load() && std::chrono::steady_clock::now() - start_at < patience) {
      for (int i = 0; i < 20; ++i) transport->text(R"({"type":"ping"})");
      if (c.moving) transport->move_some();
      std::this_thread::sleep_for(20ms);
    }
    if (c.moving) {
      EXPECT_FALSE(transport->aborted.load());
      transport->release_writes();
      EXPECT_TRUE(rt.block_on(opened->stream.writer.send("after")).ok());
      EXPECT_FALSE(conn->control.ended());
      // The relay goes, as a slow one may in the end.
      transport->hang_up();
      wait_until_ended();
    } else {
      EXPECT_TRUE(transport->aborted.load()) << "the stuck connection was not ended";
      wait_until_ended();
      EXPECT_TRUE(conn->control.ended());
      EXPECT_EQ(recv(opened->stream.reader).kind, Kind::kReset);
      EXPECT_TRUE(conn->mux->is_closed());
    }
    // The stream's writer feeds the connection's queue: while a holder keeps it, the writer task
    // has something to wait for, as it should.
    opened.reset();
    TearDown();
    conn.reset();
    transport.reset();
  }
}

TEST_F(ConnectionFixture, OpenFramesBecomeIncomingStreamsThatCollectData) {
  start();
  transport->binary(encode_frame(FrameType::kOpen, 2, "not json"));
  transport->binary(encode_frame(FrameType::kData, 2, "early"));
  transport->binary(encode_frame(FrameType::kClose, 2));
  auto opened = incoming();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->meta, OpenMeta{});
  auto data = recv(opened->stream.reader);
  EXPECT_EQ(data.kind, Kind::kData);
  EXPECT_EQ(data.bytes, "early");
  EXPECT_EQ(recv(opened->stream.reader).kind, Kind::kFin);
}

// A relay that opens an id that is still live replaces that stream. What the old stream had
// queued but not yet written must not go out: the relay would take it for the new stream's.
TEST_F(ConnectionFixture, AReopenedIdGetsNothingOfTheStreamItReplaced) {
  start();
  transport->binary(encode_frame(FrameType::kOpen, 2, R"({"protocol":"tcp","remote":"a"})"));
  auto old_stream = incoming();
  ASSERT_TRUE(old_stream);
  // The socket is busy: the writer sits in a write, and what follows waits in the queue.
  transport->hold_writes();
  EXPECT_TRUE(rt.block_on(conn->mux->send_json({{"type", "ping"}})).ok());
  ASSERT_TRUE(testing::eventually([&] { return transport->writes_held.load() == 1; }));
  EXPECT_TRUE(rt.block_on(old_stream->stream.writer.send("old")).ok());
  rt.block_on(old_stream->stream.writer.close());
  transport->binary(encode_frame(FrameType::kOpen, 2, R"({"protocol":"tcp","remote":"b"})"));
  auto new_stream = incoming();
  ASSERT_TRUE(new_stream);
  EXPECT_TRUE(rt.block_on(new_stream->stream.writer.send("new")).ok());
  transport->release_writes();

  std::vector<std::string> for_id_2;
  while (auto m = written(for_id_2.empty() ? 5000ms : 200ms)) {
    if (m->kind != Message::Kind::kBinary) continue;
    auto f = decode_frame(m->data);
    if (f && f->id == 2) for_id_2.push_back(std::to_string(f->type) + " " + std::string(f->payload));
    if (for_id_2.size() == 1 && for_id_2.back() == "2 new") break;
  }
  EXPECT_EQ(for_id_2, (std::vector<std::string>{"2 new"})) << "DATA 2 \"new\" only, nothing of the old stream";
}

// A transport that knows which instance of each stream id the client holds: the relay's OPEN
// names the instance in "remote" ("i17"), and the reader registers it as soon as this transport
// hands the OPEN over. Every frame the client writes after that for the same id must belong to
// that instance (the echo below tags its data with it), and a CLOSE may only answer the relay's
// CLOSE of that instance.
class InstanceCheckingTransport : public FakeTransport {
 public:
  asio::awaitable<std::optional<Incoming>> read() override {
    auto in = co_await FakeTransport::read();
    if (in && in->kind == Incoming::Kind::kBinary) {
      if (auto f = decode_frame(in->data.view())) {
        if (f->type == static_cast<std::uint8_t>(FrameType::kOpen)) {
          current_[f->id] = read_open_meta(f->payload).remote;
          closed_[f->id] = false;
        } else if (f->type == static_cast<std::uint8_t>(FrameType::kClose)) {
          closed_[f->id] = true;
        }
      }
    }
    co_return in;
  }
  asio::awaitable<bool> write(std::vector<Message>& batch) override {
    for (const auto& m : batch) {
      auto f = m.kind == Message::Kind::kBinary ? decode_frame(m.data.view()) : std::nullopt;
      if (!f) continue;
      const std::string tag = current_[f->id] + ":";
      if (f->type == static_cast<std::uint8_t>(FrameType::kData) && !std::string_view(f->payload).starts_with(tag)) {
        ++stray;
      } else if (f->type == static_cast<std::uint8_t>(FrameType::kClose) && !closed_[f->id]) {
        ++stray;
      } else if (f->type == static_cast<std::uint8_t>(FrameType::kReset)) {
        ++stray;
      }
    }
    co_return co_await FakeTransport::write(batch);
  }

  std::atomic<int> stray{0};

 private:
  std::map<std::uint32_t, std::string> current_;  // touched on the connection's strand only
  std::map<std::uint32_t, bool> closed_;
};

// The client side of the check: each stream echoes what it gets, tagged with its instance, and
// closes when the relay closes.
asio::awaitable<void> tagged_echo(IncomingStream in) {
  const std::string tag = in.meta.remote + ":";
  for (;;) {
    auto event = co_await in.stream.reader.recv();
    if (!event || event->kind == Kind::kReset) co_return;
    if (event->kind == Kind::kFin) {
      co_await in.stream.writer.close();
      co_return;
    }
    if (event->kind == Kind::kData) {
      Status sent = co_await in.stream.writer.send(tag + std::string(event->bytes.view()));
      if (!sent) co_return;
    }
  }
}

// Owns the receiver: a task that only referred to the connection's would go on waiting on it
// after the test dropped the connection, in a channel that the reader's end then frees.
asio::awaitable<void> echo_every_stream(Receiver<IncomingStream> incoming) {
  for (;;) {
    auto in = co_await incoming.recv();
    if (!in) co_return;
    (void)spawn(co_await asio::this_coro::executor, tagged_echo(std::move(*in)));
  }
}

// A hostile relay opens ids that are still live, again and again, while data and closes flow and
// the socket now and then takes nothing: no frame of a replaced stream may reach the relay after
// the id was reopened.
TEST_F(ConnectionFixture, ARelayReopeningLiveIdsAtRandomNeverGetsAFrameOfAReplacedStream) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    auto checking = std::make_shared<InstanceCheckingTransport>();
    transport = checking;
    const auto strand = asio::make_strand(rt.executor());
    conn.emplace(start_connection(strand, transport, quiet()));
    auto echoes = spawn(strand, echo_every_stream(std::move(conn->incoming)));
    std::mt19937 rng(seed);
    int instance = 0;
    bool held = false;
    for (int step = 0; step < 3000; ++step) {
      const std::uint32_t id = 2 * (1 + rng() % 3);
      switch (rng() % 10) {
        case 0: case 1: case 2: case 3:
          transport->binary(encode_frame(FrameType::kOpen, id,
                                         R"({"protocol":"tcp","remote":"i)" + std::to_string(++instance) + R"("})"));
          break;
        case 4: case 5: case 6: case 7:
          transport->binary(encode_frame(FrameType::kData, id, "x" + std::to_string(step)));
          break;
        case 8:
          transport->binary(encode_frame(FrameType::kClose, id));
          break;
        default:
          held = !held;
          if (held) transport->hold_writes();
          else transport->release_writes();
      }
      while (transport->wire->try_recv()) {
      }
    }
    transport->release_writes();
    while (written(100ms)) {
    }
    EXPECT_EQ(checking->stray.load(), 0) << "frames of replaced streams, seed " << seed;
    checking.reset();
    TearDown();
    // The connection's end ends the echo: it is over before the next seed's connection starts.
    rt.block_on(echoes.join());
  }
  transport.reset();
}

TEST_F(ConnectionFixture, CloseGoesOutAfterEverythingQueuedBeforeIt) {
  start();
  auto& mux = conn->mux;
  EXPECT_TRUE(rt.block_on(mux->send_json({{"type", "bye"}})).ok());
  rt.block_on(mux->close());
  EXPECT_EQ(rt.block_on(mux->send(Message::text("late"))).error().to_string(), "connection closed");
  auto bye = written();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->data, R"({"type":"bye"})");
  auto close = written();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->kind, Message::Kind::kClose);
  EXPECT_FALSE(written(0ms)) << "close() returns once the writer has ended, and it wrote nothing more";
}

// The caller of close() may end the process as soon as it returns: by then the Close must be out.
TEST_F(ConnectionFixture, CloseReturnsOnlyOnceTheCloseIsWritten) {
  start();
  transport->hold_writes();
  EXPECT_TRUE(rt.block_on(conn->mux->send_json({{"type", "bye"}})).ok());
  // How many Closes the writer had written when close() returned.
  auto written_at_return = std::make_shared<std::atomic<int>>(-1);
  Task closing = spawn(rt.executor(), [](std::shared_ptr<Mux> mux, std::shared_ptr<FakeTransport> transport,
                                         std::shared_ptr<std::atomic<int>> written) -> asio::awaitable<void> {
    co_await mux->close();
    *written = transport->closes_written.load();
  }(conn->mux, transport, written_at_return));
  // The Close is queued (the connection counts as closed from then on) while the writer is held.
  ASSERT_TRUE(testing::eventually([&] { return conn->mux->is_closed(); }));
  transport->release_writes();
  rt.block_on(closing.join());
  EXPECT_EQ(written_at_return->load(), 1) << "close() returned with the Close still queued";
  auto bye = written(0ms);
  auto close = written(0ms);
  ASSERT_TRUE(bye && close) << "close() returned before the writer was done";
  EXPECT_EQ(bye->data, R"({"type":"bye"})");
  EXPECT_EQ(close->kind, Message::Kind::kClose);
}

// Closing the socket while the relay still sends makes it a reset, and a relay that sees the reset
// before it has read our goodbye never gets it: the Close must be answered (or the wait run out)
// before the connection counts as closed, and what arrives meanwhile is read, not left unread.
TEST_F(ConnectionFixture, CloseWaitsForTheRelaysAnswerReadingWhatStillArrives) {
  struct Case {
    const char* why;
    bool release_first;  // every handle let go (the Close comes from the release) instead of close()
    bool relay_answers;  // false: the relay never answers and the wait runs out
  };
  const Case cases[] = {
      {"close() returns once the relay answered", false, true},
      {"a relay that never answers is dropped after the wait", false, false},
      {"a released connection still reads until the answer", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto options = quiet();
    options.close_answer_wait = c.relay_answers ? 1h : 200ms;
    start(options);
    transport->answers_close = false;
    std::shared_ptr<Mux> mux = conn->mux;
    std::optional<Task> closing;
    if (c.release_first) {
      conn.reset();
      mux.reset();
    } else {
      closing.emplace(spawn(rt.executor(), [](std::shared_ptr<Mux> m) -> asio::awaitable<void> {
        co_await m->close();
      }(mux)));
    }
    std::optional<Message> m;
    while ((m = written()) && m->kind != Message::Kind::kClose) {
    }
    ASSERT_TRUE(m) << "no Close was sent";
    // The relay has not read the Close yet and goes on sending.
    for (int i = 0; i < 3; ++i) transport->binary(encode_frame(FrameType::kData, 2, "late"));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (transport->read_count < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(transport->read_count, 3) << "what came after the Close was left unread";
    EXPECT_FALSE(transport->aborted);
    if (closing) { EXPECT_FALSE(closing->finished()) << "close() returned before the relay answered"; }
    if (c.relay_answers) transport->hang_up();
    if (closing) rt.block_on(closing->join());
    // Every task ends: by the answer, or by the wait running out (the connection is dropped).
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (transport.use_count() > 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(transport.use_count(), 1);
    EXPECT_EQ(transport->aborted.load(), !c.relay_answers);
    closing.reset();
    conn.reset();
    transport.reset();
  }
}

TEST_F(ConnectionFixture, ReleasingEveryHandleClosesTheConnection) {
  auto options = quiet();
  options.ping_interval = 10ms;
  start(options);
  conn.reset();
  // Pings may have gone out before the release; after the Close nothing does.
  std::optional<Message> m;
  while ((m = written()) && m->kind != Message::Kind::kClose) EXPECT_EQ(m->data, R"({"type":"ping"})");
  ASSERT_TRUE(m) << "no Close was sent";
  // Once every task of the connection has ended, nothing more can be written.
  EXPECT_TRUE(testing::eventually([&] { return transport.use_count() == 1; })) << "a connection task still runs";
  EXPECT_FALSE(written(0ms)) << "the keepalive stopped";
}

TEST_F(ConnectionFixture, DroppedControlReceiverEndsTheConnectionAtTheNextMessage) {
  start();
  transport->binary(encode_frame(FrameType::kOpen, 2, ""));
  auto opened = incoming();
  ASSERT_TRUE(opened);
  conn->control.close();
  transport->text(R"({"type":"request"})");
  EXPECT_EQ(recv(opened->stream.reader).kind, Kind::kReset);
  EXPECT_FALSE(incoming());
  EXPECT_TRUE(conn->incoming.ended());
}

TEST_F(ConnectionFixture, FullControlQueueStopsTheReader) {
  start();
  for (int i = 0; i < 65; ++i) transport->text(R"({"type":"request"})");
  transport->text(R"({"type":"ping"})");
  ASSERT_TRUE(testing::eventually([&] { return conn->control.senders_waiting() > 0; })) << "the reader never waited";
  EXPECT_EQ(transport->read_count.load(), 65) << "the 65th message waits, and the ping behind it is not read";
  EXPECT_FALSE(written(0ms));
  ASSERT_TRUE(control());
  auto pong = written();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data, R"({"type":"pong"})");
}

TEST_F(ConnectionFixture, EndOfTheWebsocketEndsBothQueues) {
  start();
  transport->text(R"({"type":"hello"})");
  transport->hang_up();
  EXPECT_TRUE(control()) << "what was queued is still handed out";
  EXPECT_FALSE(control());
  EXPECT_FALSE(incoming());
  EXPECT_EQ(rt.block_on(conn->mux->open_stream({"tcp", "x"})).error().to_string(), "not connected");
}

TEST(ExpectTest, ReportsErrorsAndUnexpectedMessages) {
  Runtime rt(1);
  struct Case {
    const char* message;  // nullptr: the queue ends
    const char* want;     // error text, or "" for success
    const char* why;
  } cases[] = {
      {R"({"type":"registered","id":"t"})", "", "the expected type"},
      {R"({"type":"error","message":"Bad token","code":"unauthorized"})", "Bad token (unauthorized)", "server error"},
      {R"({"type":"error","message":1})", "unknown error (error)", "error without usable members"},
      {R"({"type":"hello"})", "Unexpected message from server: hello", "another type"},
      {R"({"id":"x"})", "Unexpected message from server: ", "no type at all"},
      {nullptr, "Connection closed by server", "the connection ended"},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = channel<nlohmann::json>(1);
    if (c.message) tx.try_send(nlohmann::json::parse(c.message));
    tx.reset();
    auto got = rt.block_on(expect(rx, "registered"));
    EXPECT_EQ(got.ok() ? std::string() : got.error().to_string(), c.want) << c.why;
    EXPECT_FALSE(rx.try_recv()) << "consumed: " << c.why;
  }
}

std::string nested(std::size_t depth, std::string_view open, std::string_view close, std::string_view inner = "1") {
  std::string text;
  text.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// A control message is read only within bounds far above any real one; past them it is dropped
// and the reader goes on with the next message as if it had never come.
TEST_F(ConnectionFixture, ControlMessagesPastTheBoundsAreDroppedAndTheReaderGoesOn) {
  start();
  const std::string hello = R"({"type":"hello","x":)";
  auto padded = [&](std::size_t total) {
    const std::string frame = hello + "\"\"}";
    return hello + "\"" + std::string(total - frame.size(), 'p') + "\"}";
  };
  struct Case {
    std::string text;
    bool delivered;
    const char* why;
  } cases[] = {
      {hello + nested(kMaxControlDepth - 1, "[", "]") + "}", true, "nesting at the bound"},
      {hello + nested(kMaxControlDepth, "[", "]") + "}", false, "one array too deep"},
      {hello + nested(kMaxControlDepth, R"({"a":)", "}") + "}", false, "one object too deep"},
      {padded(kMaxControlBytes), true, "size at the bound"},
      {padded(kMaxControlBytes + 1), false, "one byte too long"},
      {std::string(16 << 20, '['), false, "16 MiB of unclosed brackets"},
      {nested(1'000'000, R"({"a":)", "}"), false, "a million nested objects"},
  };
  int n = 0;
  for (const auto& c : cases) {
    transport->text(c.text);
    transport->text(R"({"type":"ping"})");
    transport->text(R"({"type":"marker","n":)" + std::to_string(++n) + "}");
    auto first = control();
    ASSERT_TRUE(first) << c.why;
    if (c.delivered) {
      EXPECT_EQ(first->dump(), c.text) << "read whole: " << c.why;
      first = control();
      ASSERT_TRUE(first) << c.why;
    }
    EXPECT_EQ(first->dump(), R"({"n":)" + std::to_string(n) + R"(,"type":"marker"})") << c.why;
    auto pong = written();
    ASSERT_TRUE(pong) << "the ping after it is answered: " << c.why;
    EXPECT_EQ(pong->data, R"({"type":"pong"})") << c.why;
  }
}

// Random and mutated frames and control messages: the reader never crashes, never lets a stream
// buffer more than its window allows, and the connection either goes on or ends cleanly.
TEST_F(ConnectionFixture, SurvivesRandomAndMutatedInput) {
  start();
  std::mt19937 rng(20261213);
  auto byte = [&] { return static_cast<char>(rng() & 0xff); };
  const std::vector<std::string> seeds = {
      encode_frame(FrameType::kOpen, 2, R"({"protocol":"tcp","remote":"r"})"),
      encode_frame(FrameType::kData, 2, std::string(70000, 'd')),
      encode_frame(FrameType::kDatagram, 4, "dg"),
      encode_frame(FrameType::kClose, 2),
      encode_window(2, 1000),
      encode_frame(FrameType::kReset, 2),
      R"({"type":"ping"})",
      R"({"type":"hello","a":[1,2,{"b":null}]})",
  };
  std::vector<IncomingStream> kept;
  for (int i = 0; i < 4000; ++i) {
    std::string m = seeds[rng() % seeds.size()];
    switch (rng() % 4) {
      case 0:  // flip a few bytes
        for (int k = rng() % 4; k >= 0 && !m.empty(); --k) m[rng() % m.size()] = byte();
        break;
      case 1:  // truncate
        m.resize(rng() % (m.size() + 1));
        break;
      case 2:  // random junk
        m.assign(rng() % 64, '\0');
        for (auto& c : m) c = byte();
        break;
      default:
        break;
    }
    // Keep the stream ids in a small range so that mutated frames hit live streams.
    if (m.size() >= 5 && m[0] != '{') m[1] = m[2] = m[3] = 0, m[4] = static_cast<char>(rng() % 8);
    if (m.size() > 0 && m[0] == '{') transport->text(m);
    else transport->binary(m);
    while (auto s = conn->incoming.try_recv()) kept.push_back(std::move(*s));
    while (conn->control.try_recv()) {
    }
    while (transport->wire->try_recv()) {
    }
  }
  transport->text(R"({"type":"marker"})");
  bool marker = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!marker && !conn->control.ended() && std::chrono::steady_clock::now() < deadline) {
    while (auto s = conn->incoming.try_recv()) kept.push_back(std::move(*s));
    if (auto m = control(10ms)) marker = (*m)["type"] == "marker";
  }
  EXPECT_TRUE(marker) << "the reader went on";
  for (auto& s : kept) {
    EXPECT_LE(s.stream.reader.buffered(), kInitialWindow + static_cast<std::int64_t>(kMaxDataChunk));
  }
  transport->hang_up();
  wait_until_ended();
  for (auto& s : kept) {
    // Drain: every stream ends with Reset once the connection is gone.
    StreamEvent e;
    do e = recv(s.stream.reader);
    while (e.kind != Kind::kReset);
  }
}

}  // namespace
}  // namespace vardune::mux
