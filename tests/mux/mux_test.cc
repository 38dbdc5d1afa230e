/*
 * Runs a Mux with no websocket. The fixture gives Mux::create the sending end of a 256-message
 * channel and reads what the Mux queues from the other end; feed and dispatch_frame push
 * hand-encoded frames in as if they had arrived. Streams come from register_stream for the peer's
 * ids or open_stream for ours, and their coroutine work runs on a two-thread Runtime through
 * block_on or spawn. The cases cover ids, chunking, the send window and grants, the byte bound on
 * the outgoing queue, cancelled waits, close, reset and drop rules, credit return, overrun,
 * shutdown and release.
 */
#include "mux/mux.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <map>
#include <numeric>
#include <thread>

#include "base/runtime.h"
#include "base/task.h"
#include "support/end_a_wait.h"
#include "support/mux_frames.h"
#include "support/eventually.h"

namespace vardune::mux {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::dispatch_frame;
using testing::encode_frame;

// A Mux whose outgoing queue the test reads directly: no websocket, no writer task.
struct MuxFixture : ::testing::Test {
  // The channel holds up to 256 messages; its receiving end is kept in out so the tests can read
  // what the Mux queues.
  MuxFixture() {
    auto [tx, rx] = channel<Message>(256);
    out.emplace(std::move(rx));
    MuxOptions options;
    options.window_recheck = 5ms;
    mux = Mux::create(rt.executor(), std::move(tx), options);
  }

  // Every message queued so far. What these tests do queues at once (the queue has room): a
  // message that is not here now was never sent.
  std::vector<Message> drain() {
    std::vector<Message> got;
    while (auto m = out->try_recv()) got.push_back(std::move(*m));
    return got;
  }

  // Exactly `n` messages, waiting up to a few seconds for background senders.
  std::vector<Message> take(std::size_t n) {
    std::vector<Message> got;
    // One deadline covers all n messages; on timeout fewer than n come back, so callers check the
    // size instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (got.size() < n) {
      auto m = out->recv_blocking_until(deadline);
      if (!m) break;
      got.push_back(std::move(*m));
    }
    return got;
  }

  // Once `writer` waits for window (after everything that happened before this call), what it
  // has queued: it parks only when the window did not hold its chunk.
  std::vector<Message> drain_once_waiting(const StreamWriter& writer) {
    EXPECT_TRUE(testing::eventually([&] { return writer.parked() > 0; })) << "the writer never waited";
    return drain();
  }

  static std::vector<std::string> frames(const std::vector<Message>& messages) {
    std::vector<std::string> got;
    for (const auto& m : messages) {
      if (m.kind == Message::Kind::kBinary) got.push_back(std::string(m.data.view()));
    }
    return got;
  }

  // Frames in a readable shape: "DATA 1 65536", "RESET 3".
  static std::vector<std::string> summary(const std::vector<Message>& messages) {
    // Indexed by type byte, 1 OPEN through 6 RESET; DATA and DATAGRAM show their payload length
    // and WINDOW its credit, as in "WINDOW 2 262144".
    static const char* names[] = {"?", "OPEN", "DATA", "CLOSE", "WINDOW", "DATAGRAM", "RESET"};
    std::vector<std::string> got;
    for (const auto& m : messages) {
      if (m.kind == Message::Kind::kClose) {
        got.push_back("Close");
        continue;
      }
      if (m.kind == Message::Kind::kText) {
        got.push_back(std::string(m.data.view()));
        continue;
      }
      auto f = decode_frame(m.data);
      // Type bytes above 6 print as "?" rather than reading past the table.
      std::string s = std::string(f->type <= 6 ? names[f->type] : "?") + " " + std::to_string(f->id);
      if (f->type == 2 || f->type == 5) s += " " + std::to_string(f->payload.size());
      if (f->type == 4) s += " " + std::to_string(*window_credit(f->payload));
      got.push_back(s);
    }
    return got;
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    return rt.block_on(std::move(work));
  }

  void feed(FrameType type, std::uint32_t id, std::string_view payload = {}) {
    // dispatch_frame returns something when an OPEN creates a stream, as in the reused-id case;
    // feed is for every other frame and expects nothing back.
    EXPECT_FALSE(dispatch_frame(*mux, encode_frame(type, id, payload)));
  }

  // Members are destroyed in reverse order: mux first, then the receiving end, and the two-thread
  // runtime last.
  Runtime rt{2};
  std::optional<Receiver<Message>> out;
  std::shared_ptr<Mux> mux;
};

using Kind = StreamEvent::Kind;

// value() throws if the wait ended without an event, so callers use this only where an event is
// ready or coming.
asio::awaitable<StreamEvent> recv(StreamReader& reader) { co_return (co_await reader.recv()).value(); }

// Streams we open take odd ids, 1 then 3, and each open queues an OPEN carrying its metadata as
// JSON.
TEST_F(MuxFixture, OpenStreamTakesOddIdsAndQueuesOpen) {
  auto a = run(mux->open_stream({"tcp", "127.0.0.1:1"}));
  auto b = run(mux->open_stream({"udp", "127.0.0.1:2"}));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->writer.id(), 1u);
  EXPECT_EQ(b->writer.id(), 3u);
  auto sent = frames(drain());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], encode_frame(FrameType::kOpen, 3, R"({"protocol":"udp","remote":"127.0.0.1:2"})"));
  EXPECT_EQ(mux->stream_count(), 2u);
}

// 200,000 bytes split into three 65,536-byte chunks and 3,392 left over; the empty send succeeds
// and queues no frame.
TEST_F(MuxFixture, SendCutsIntoChunksOfAtMost64KiB) {
  auto s = mux->register_stream(2);
  EXPECT_TRUE(run(s.writer.send(std::string(200'000, 'x'))).ok());
  EXPECT_TRUE(run(s.writer.send("")).ok());
  EXPECT_EQ(summary(drain()),
            (std::vector<std::string>{"DATA 2 65536", "DATA 2 65536", "DATA 2 65536", "DATA 2 3392"}));
}

// Of 17 chunks, 16 fit the window and the 17th waits. A grant of 65,535 (00 00 ff ff) wakes it one
// byte short, so nothing goes; a further grant of 1 makes exactly 65,536 and the last chunk goes
// whole.
TEST_F(MuxFixture, SeventeenthChunkWaitsForAWholeChunkOfCredit) {
  auto s = mux->register_stream(2);
  const std::string payload(17 * 65536, 'x');
  auto sending = spawn(rt.executor(), [](StreamWriter w, const std::string& p) -> asio::awaitable<void> {
    EXPECT_TRUE((co_await w.send(p)).ok());
  }(s.writer, payload));
  EXPECT_EQ(take(16).size(), 16u) << "the 1 MiB window admits 16 chunks";
  EXPECT_EQ(drain_once_waiting(s.writer).size(), 0u) << "the 17th waits";
  feed(FrameType::kWindow, 2, std::string("\x00\x00\xff\xff", 4));  // 65,535
  // The grant woke the writer; parked again, it has looked at the new window.
  EXPECT_EQ(drain_once_waiting(s.writer).size(), 0u) << "a chunk is never split to fit a smaller window";
  feed(FrameType::kWindow, 2, std::string("\x00\x00\x00\x01", 4));
  rt.block_on(sending.join());
  EXPECT_EQ(summary(take(1)), std::vector<std::string>{"DATA 2 65536"});
}

// Eight streams with a full window each must not park eight windows of data in the connection's
// queue (8 MiB of it went through cold caches): the queue holds a bounded number of bytes, the
// writers wait for room, and every chunk still goes out, in order per stream.
TEST_F(MuxFixture, ManyStreamsQueueBoundedBytesAndLoseNothing) {
  // Sixteen chunks per stream, each stamped with its index in its first byte, so the reading side
  // can check per-stream order.
  constexpr int kStreams = 8;
  constexpr std::size_t kChunks = kInitialWindow / kMaxDataChunk;
  std::string payload(kInitialWindow, 'x');
  for (std::size_t k = 0; k < kChunks; ++k) payload[k * kMaxDataChunk] = static_cast<char>(k);
  std::vector<Task> writers;
  std::vector<StreamReader> readers;  // kept, so that no stream is dropped (and reset) meanwhile
  for (int i = 0; i < kStreams; ++i) {
    auto s = mux->register_stream(2 * (i + 1));
    readers.push_back(std::move(s.reader));
    writers.push_back(spawn(rt.executor(), [](StreamWriter w, const std::string& p) -> asio::awaitable<void> {
      EXPECT_TRUE((co_await w.send(p)).ok());
    }(s.writer, payload)));
  }
  // Settled once every writer has either sent its whole window or waits for room.
  auto queue = mux->outgoing();
  // Settled when every writer has either finished or is counted by queue.waiting() as blocked on
  // queue room.
  auto settled = [&] {
    std::size_t done = 0;
    for (auto& w : writers) done += w.finished() ? 1 : 0;
    return done + queue.waiting() == kStreams;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!settled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(settled());
  EXPECT_GE(queue.waiting(), static_cast<std::size_t>(kStreams - 1)) << "writers wait for room";

  std::map<std::uint32_t, std::vector<int>> chunks;  // first byte of each chunk, per stream
  std::size_t queued = 0;
  auto note = [&](const Message& m) {
    auto f = decode_frame(m.data);
    ASSERT_TRUE(f && f->type == static_cast<std::uint8_t>(FrameType::kData));
    ASSERT_EQ(f->payload.size(), kMaxDataChunk);
    chunks[f->id].push_back(f->payload[0]);
  };
  {
    // What is queued now, with the workers held so that no woken writer refills the room.
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<int> held{0};
    for (int i = 0; i < rt.threads(); ++i) {
      asio::post(rt.executor(), [&held, gate] {
        ++held;
        gate.wait();
      });
    }
    while (held.load() < rt.threads()) std::this_thread::sleep_for(1ms);
    while (auto m = out->try_recv()) {
      queued += m->data.size();
      note(*m);
    }
    release.set_value();
  }
  // Within the weight limit, and within one frame (a chunk plus its header) of it: the bound is
  // neither exceeded nor left mostly unused.
  EXPECT_LE(queued, Message::kQueueWeightLimit);
  EXPECT_GT(queued + kMaxDataChunk + kFrameHeaderSize, Message::kQueueWeightLimit) << "the room is used";

  // Every frame read so far is a full chunk with its header, so dividing gives their count; the
  // loop reads the rest of the 8 × 16 = 128 chunks, each within 10 s.
  for (std::size_t n = queued / (kMaxDataChunk + kFrameHeaderSize); n < kStreams * kChunks; ++n) {
    auto m = out->recv_blocking_until(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(m) << "stalled after " << n << " chunks";
    note(*m);
  }
  for (auto& w : writers) rt.block_on(w.join());
  std::vector<int> in_order(kChunks);
  std::iota(in_order.begin(), in_order.end(), 0);
  ASSERT_EQ(chunks.size(), static_cast<std::size_t>(kStreams));
  // Each of the eight ids must show first bytes 0 to 15 in order: nothing lost, repeated or
  // reordered within a stream.
  for (const auto& [id, seen] : chunks) EXPECT_EQ(seen, in_order) << "stream " << id;
}

// The writer is waiting for window after 16 chunks when the peer's RESET arrives; its send must
// return "stream closed" rather than wait on.
TEST_F(MuxFixture, ResetWhileWaitingForWindowFailsTheWriter) {
  auto s = mux->register_stream(2);
  auto result = std::make_shared<std::optional<Status>>();
  const std::string payload(17 * 65536, 'x');
  auto sending = spawn(rt.executor(), [](StreamWriter w, const std::string& p,
                                         std::shared_ptr<std::optional<Status>> r) -> asio::awaitable<void> {
    r->emplace(co_await w.send(p));
  }(s.writer, payload, result));
  take(16);
  feed(FrameType::kReset, 2);
  rt.block_on(sending.join());
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->error().to_string(), "stream closed");
}

// The waits of a stream lose races all the time (the bridge races its copies against a reset, a
// writer waits for window against a recheck timer): each says it was cancelled, none throws,
// and the stream is as it was.
TEST_F(MuxFixture, AStreamsWaitsSayWhenTheyWereCancelled) {
  // A cancelled until_reset yields false, not an error; failure stays null for every wait here, so
  // none ends by throwing.
  auto s = mux->register_stream(2);
  auto reset_wait = testing::end_a_wait(rt, s.writer.until_reset());
  EXPECT_EQ(reset_wait.failure, nullptr);
  EXPECT_EQ(reset_wait.value, false) << "not reset, cancelled";

  auto receive = testing::end_a_wait(rt, s.reader.recv());
  EXPECT_EQ(receive.failure, nullptr);
  ASSERT_TRUE(receive.value);
  // A cancelled recv yields an empty result, takes no event, and leaves the stream unreset.
  EXPECT_EQ(*receive.value, std::nullopt) << "nothing taken";
  EXPECT_FALSE(s.writer.is_reset()) << "a cancelled receive is no reset";

  // Filling the window first makes the 1-byte send wait for credit, so the cancellation lands in
  // that wait.
  ASSERT_TRUE(run(s.writer.send(std::string(kInitialWindow, 'x'))).ok());
  auto blocked = testing::end_a_wait(rt, s.writer.send("y"));
  EXPECT_EQ(blocked.failure, nullptr);
  ASSERT_TRUE(blocked.value);
  EXPECT_EQ(blocked.value->error().to_string(), "cancelled") << "waiting for window";

  // The stream still delivers data after three cancelled waits, and a real reset then ends
  // until_reset with true.
  feed(FrameType::kData, 2, "still open");
  EXPECT_EQ(run(recv(s.reader)).bytes, "still open");
  s.writer.reset();
  EXPECT_EQ(testing::end_a_wait(rt, s.writer.until_reset()).value, true);
}

// A writer's race can be lost when it is not parked at all: credit has just woken it, and it is
// about to look at the window again (and wait on) or to queue its chunk. The send says it was
// cancelled, throws nothing, queues nothing, and leaves the window as it was.
TEST_F(MuxFixture, AWriterCancelledAsCreditWakesItSaysSoAndKeepsTheWindow) {
  // Credit 0 wakes the waiting writer without room for its 1-byte chunk, so it is cancelled on its
  // way back to waiting; credit 1 fits the chunk, so it is cancelled on its way to queueing it.
  // The WINDOW is fed after the send started, and the send is then cancelled.
  const struct Case {
    std::uint32_t credit;
    const char* why;
  } cases[] = {
      {0, "too little credit: cancelled as it is about to wait again"},
      {1, "enough credit: cancelled as it is about to queue the chunk"},
  };
  // A fresh id per case, 2 then 4, since each case's stream is dropped and reset when its scope
  // ends.
  std::uint32_t id = 2;
  for (const auto& c : cases) {
    {
      auto s = mux->register_stream(id);
      ASSERT_TRUE(run(s.writer.send(std::string(kInitialWindow, 'x'))).ok());
      ASSERT_EQ(take(16).size(), 16u);
      const std::string credit{static_cast<char>(c.credit >> 24), static_cast<char>(c.credit >> 16),
                               static_cast<char>(c.credit >> 8), static_cast<char>(c.credit)};
      auto ended = testing::end_a_wait(
          rt, s.writer.send("y"), [&] { feed(FrameType::kWindow, id, credit); }, /*then_cancel=*/true);
      EXPECT_EQ(ended.failure, nullptr) << c.why;
      ASSERT_TRUE(ended.value) << c.why;
      EXPECT_EQ(ended.value->error().to_string(), "cancelled") << c.why;
      EXPECT_FALSE(out->try_recv().has_value()) << c.why << ": nothing queued";
      // The 1-byte grant must outlive the cancelled send: a new send of "z" goes out as a 1-byte
      // DATA.
      if (c.credit > 0) {
        // The credit is still there for the next chunk.
        auto next = spawn(rt.executor(), [](StreamWriter w) -> asio::awaitable<void> { (void)co_await w.send("z"); }(s.writer));
        EXPECT_EQ(summary(take(1)), std::vector<std::string>{"DATA " + std::to_string(id) + " 1"}) << c.why;
        s.writer.reset();
        rt.block_on(next.join());
      }
    }
    drain();  // the RESET of the stream just dropped
    id += 2;
  }
}

// A goodbye that runs out of time drops the connection instead of leaving it pinging.
TEST_F(MuxFixture, ACancelledCloseDropsTheConnection) {
  // The installed writer end never finishes, so close() cannot complete; its cancelled wait must
  // call the abort hook exactly once and leave the Mux closed.
  std::atomic<int> aborted{0};
  mux->set_abort([&] { ++aborted; });
  mux->set_writer_end(std::make_shared<WriterEnd>());  // a writer that never finishes
  auto closing = testing::end_a_wait(rt, [](std::shared_ptr<Mux> m) -> asio::awaitable<bool> {
    co_await m->close();
    co_return true;
  }(mux));
  EXPECT_EQ(closing.failure, nullptr);
  EXPECT_EQ(aborted.load(), 1);
  EXPECT_TRUE(mux->is_closed());
}

// 65,507 bytes go out as one 65,512-byte frame, payload plus 5-byte header; 65,508 bytes still
// report success but queue nothing.
TEST_F(MuxFixture, DatagramsAboveTheLimitAreDroppedSilently) {
  auto s = mux->register_stream(2);
  EXPECT_TRUE(run(s.writer.send_datagram(std::string(65507, 'd'))).ok());
  EXPECT_TRUE(run(s.writer.send_datagram(std::string(65508, 'd'))).ok());
  auto sent = frames(drain());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 65512u);
}

// A second close or reset queues nothing more, and close after reset queues no CLOSE; both kinds
// of send then fail with "stream closed".
TEST_F(MuxFixture, CloseGoesOutOnceAndNeverAfterReset) {
  auto a = mux->register_stream(2);
  run(a.writer.close());
  run(a.writer.close());
  auto b = mux->register_stream(4);
  b.writer.reset();
  b.writer.reset();
  run(b.writer.close());
  EXPECT_EQ(summary(drain()), (std::vector<std::string>{"CLOSE 2", "RESET 4"}));
  EXPECT_EQ(run(b.writer.send("x")).error().to_string(), "stream closed");
  EXPECT_EQ(run(b.writer.send_datagram("x")).error().to_string(), "stream closed");
}

// Bytes count as handed out only when the reader asks for the next event: after taking 262,143
// bytes and "b" nothing is sent, and the recv returning "c" first sends WINDOW 262,144 for the
// earlier two, not counting "c".
TEST_F(MuxFixture, CreditGoesBackOnceAQuarterWindowWasHandedOut) {
  auto s = mux->register_stream(2);
  feed(FrameType::kData, 2, std::string(262'143, 'a'));
  feed(FrameType::kData, 2, std::string(1, 'b'));
  feed(FrameType::kData, 2, std::string(1, 'c'));
  EXPECT_EQ(run(recv(s.reader)).bytes.size(), 262'143u);
  EXPECT_EQ(run(recv(s.reader)).bytes, "b");
  EXPECT_EQ(summary(drain()), std::vector<std::string>{}) << "262,143 bytes are not enough";
  EXPECT_EQ(run(recv(s.reader)).bytes, "c");
  EXPECT_EQ(summary(drain()), std::vector<std::string>{"WINDOW 2 262144"}) << "sent before the third event";
}

// Each stream is dropped when its inner scope ends. It leaves without RESET only when we sent
// CLOSE and the reader took the peer's Fin; otherwise RESET follows any CLOSE sent, and every case
// must empty the table.
TEST_F(MuxFixture, DropRuleResetsOnlyUnfinishedStreams) {
  struct Case {
    bool we_close, peer_closes, fin_taken;
    std::vector<std::string> want;
    const char* why;
  } cases[] = {
      {true, true, true, {"CLOSE 2"}, "finished both ways"},
      {false, true, true, {"RESET 2"}, "only the peer closed"},
      {true, true, false, {"CLOSE 2", "RESET 2"}, "the peer's Fin was never taken"},
      {false, false, false, {"RESET 2"}, "nothing finished"},
  };
  for (const auto& c : cases) {
    {
      auto s = mux->register_stream(2);
      if (c.we_close) run(s.writer.close());
      if (c.peer_closes) feed(FrameType::kClose, 2);
      if (c.fin_taken) {
        EXPECT_EQ(run(recv(s.reader)).kind, Kind::kFin);
      }
    }
    EXPECT_EQ(summary(drain()), c.want) << c.why;
    EXPECT_EQ(mux->stream_count(), 0u) << c.why;
  }
}

// After shutdown every reader ends with Reset, again on each recv; stream and connection sends
// fail, open_stream refuses, and the table is empty.
TEST_F(MuxFixture, ShutdownResetsEveryStreamAndRefusesNewWork) {
  auto a = mux->register_stream(2);
  auto b = run(mux->open_stream({"tcp", "x"}));
  ASSERT_TRUE(b.ok());
  drain();
  mux->shutdown();
  EXPECT_EQ(run(recv(a.reader)).kind, Kind::kReset);
  EXPECT_EQ(run(recv(b->reader)).kind, Kind::kReset);
  EXPECT_EQ(run(recv(b->reader)).kind, Kind::kReset) << "and it stays so";
  EXPECT_EQ(run(a.writer.send("x")).error().to_string(), "stream closed");
  EXPECT_EQ(run(mux->send(Message::text("{}"))).error().to_string(), "connection closed");
  EXPECT_EQ(run(mux->open_stream({"tcp", "x"})).error().to_string(), "not connected");
  EXPECT_EQ(mux->stream_count(), 0u);
  // Overwriting b drops its stream halves, which must queue nothing after shutdown.
  b = Error("gone");
  EXPECT_TRUE(drain().empty()) << "drops after shutdown send nothing";
}

// An OPEN for id 2 while an old stream holds it hands back a new stream under that id. The old
// reader gets Reset and the old writer fails, so none of its frames can go out under the new
// stream's id; dropping the old halves must neither remove the new entry nor reset it.
TEST_F(MuxFixture, ReusedIdReplacesTheEntryAndTheOldStreamCannotTouchIt) {
  auto old_stream = std::make_optional(mux->register_stream(2));
  auto opened = dispatch_frame(*mux, encode_frame(FrameType::kOpen, 2, R"(["tcp","r"])"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(run(recv(old_stream->reader)).kind, Kind::kReset);
  EXPECT_EQ(run(old_stream->writer.send("x")).error().to_string(), "stream closed")
      << "its DATA would land in the new stream";
  old_stream.reset();
  EXPECT_EQ(mux->stream_count(), 1u) << "the new stream keeps its entry";
  EXPECT_TRUE(drain().empty()) << "and is not reset";
  feed(FrameType::kData, 2, "hi");
  EXPECT_EQ(run(recv(opened->stream.reader)).bytes, "hi");
}

// Each message here is discarded without opening a stream: too short for a header, a type byte
// outside 1 to 6, an id with no stream, or a WINDOW under four bytes.
TEST_F(MuxFixture, ReceiveRulesDropWhatDoesNotFit) {
  auto s = mux->register_stream(2);
  const std::int64_t window = s.reader.id() == 2 ? kInitialWindow : 0;
  struct Case {
    std::string message;
    const char* why;
  } dropped[] = {
      {std::string("\x02\x00\x00\x02", 4), "shorter than a header"},
      {encode_frame(static_cast<FrameType>(0), 2, "x"), "type 0"},
      {encode_frame(static_cast<FrameType>(7), 2, "x"), "type 7"},
      {encode_frame(static_cast<FrameType>(255), 2, "x"), "type 255"},
      {encode_frame(FrameType::kData, 9, "x"), "unknown id"},
      {encode_frame(FrameType::kReset, 9), "RESET for an unknown id"},
      {encode_frame(FrameType::kWindow, 2, "\x00\x00\x01"), "WINDOW shorter than 4 bytes"},
  };
  for (const auto& c : dropped) EXPECT_FALSE(dispatch_frame(*mux, c.message)) << c.why;
  // A longer WINDOW grants its first four bytes only.
  feed(FrameType::kWindow, 2, std::string("\x00\x00\x01\x00\xff\xff", 6));
  feed(FrameType::kDatagram, 2, "dg");
  feed(FrameType::kClose, 2, "ignored payload");
  feed(FrameType::kReset, 2);
  feed(FrameType::kData, 2, "too late");
  // The reader sees the datagram, a Fin for the CLOSE, Reset, and Reset again in place of the late
  // DATA.
  std::vector<std::pair<Kind, std::string>> got;
  for (int i = 0; i < 4; ++i) {
    auto e = run(recv(s.reader));
    got.emplace_back(e.kind, std::string(e.bytes.view()));
  }
  EXPECT_EQ(got, (std::vector<std::pair<Kind, std::string>>{
                     {Kind::kDatagram, "dg"}, {Kind::kFin, ""}, {Kind::kReset, ""}, {Kind::kReset, ""}}));
  EXPECT_TRUE(drain().empty()) << "nothing is ever answered";
  EXPECT_EQ(mux->stream_count(), 0u);
  (void)window;
}

// After the whole window has gone, a 256-byte send waits. The 6-byte WINDOW releases exactly that
// send, and a following 1-byte send must wait again, proving the two extra bytes added nothing; a
// grant of 1 then releases it.
TEST_F(MuxFixture, WindowGrantAddsItsFirstFourBytes) {
  auto s = mux->register_stream(2);
  EXPECT_TRUE(run(s.writer.send(std::string(kInitialWindow, 'x'))).ok());
  EXPECT_EQ(take(16).size(), 16u) << "the whole window goes out";
  // With the window used up, each send waits in the background for its credit.
  auto send = [&](std::size_t n) {
    return spawn(rt.executor(), [](StreamWriter w, std::size_t n) -> asio::awaitable<void> {
      EXPECT_TRUE((co_await w.send(std::string(n, 'x'))).ok());
    }(s.writer, n));
  };
  auto first = send(256);
  EXPECT_TRUE(drain_once_waiting(s.writer).empty()) << "nothing goes without credit";
  // 256 in the first four bytes; the two bytes after them are no part of the grant.
  feed(FrameType::kWindow, 2, std::string("\x00\x00\x01\x00\xff\xff", 6));
  ASSERT_EQ(summary(take(1)), std::vector<std::string>{"DATA 2 256"}) << "the longer WINDOW frame granted nothing";
  rt.block_on(first.join());
  auto second = send(1);
  EXPECT_TRUE(drain_once_waiting(s.writer).empty()) << "the grant was more than its first four bytes";
  feed(FrameType::kWindow, 2, std::string("\x00\x00\x00\x01", 4));
  ASSERT_EQ(summary(take(1)), std::vector<std::string>{"DATA 2 1"});
  rt.block_on(second.join());
}

// A peer may grant without end; the window is a bounded number all the same.
TEST_F(MuxFixture, WindowStopsGrowingAtItsCap) {
  // A StreamShared built on the fixture's Mux for id 2 must stop at kMaxWindow however many or
  // however large the grants.
  auto shared = std::make_shared<StreamShared>(mux, 2);
  struct Step {
    std::uint32_t credit;
    std::int64_t want;
    const char* why;
  } steps[] = {
      {0xffffffff, kMaxWindow, "one largest grant fills the window to the cap"},
      {0xffffffff, kMaxWindow, "a second one adds nothing"},
      {1, kMaxWindow, "nor does the smallest"},
  };
  for (const auto& step : steps) {
    shared->grant(step.credit);
    EXPECT_EQ(shared->window(), step.want) << step.why;
  }
  for (int i = 0; i < 1000; ++i) shared->grant(0xffffffff);
  EXPECT_EQ(shared->window(), kMaxWindow) << "many grants never pass the cap";
  EXPECT_TRUE(shared->take_window(kMaxWindow)) << "the capped window can all be used";
  EXPECT_EQ(shared->window(), 0);
  shared->grant(256);
  EXPECT_EQ(shared->window(), 256) << "and is granted again from there";
}

// Seventeen chunks, the window plus one frame of slack, draw no reply; one byte more resets the
// stream and removes it. The hundred chunks after that find no stream and are dropped, so the
// reader gets exactly 17 chunks and then Reset, and taking them returns no credit.
TEST_F(MuxFixture, PeerOverrunningTheWindowGetsTheStreamReset) {
  auto s = mux->register_stream(2);
  const std::string chunk(65536, 'x');
  for (int i = 0; i < 17; ++i) feed(FrameType::kData, 2, chunk);  // a full window and one frame
  EXPECT_TRUE(drain().empty()) << "one frame of slack";
  feed(FrameType::kData, 2, "!");
  EXPECT_EQ(summary(drain()), std::vector<std::string>{"RESET 2"});
  EXPECT_EQ(mux->stream_count(), 0u);
  for (int i = 0; i < 100; ++i) feed(FrameType::kData, 2, chunk);  // dropped: no longer in the table
  int data = 0;
  for (;;) {
    auto e = run(recv(s.reader));
    if (e.kind != Kind::kData) {
      EXPECT_EQ(e.kind, Kind::kReset);
      break;
    }
    ++data;
  }
  EXPECT_EQ(data, 17);
  EXPECT_TRUE(drain().empty()) << "a reset stream returns no credit and sends no second RESET";
}

// A hundred 65,507-byte datagrams arrive unread; no more than kInitialWindow plus one chunk may
// wait, which here leaves 17. The rest are dropped without resetting the stream, which still
// delivers a later datagram.
TEST_F(MuxFixture, UnreadDatagramsBeyondTheBoundAreDropped) {
  auto s = mux->register_stream(2);
  const std::string datagram(65507, 'u');
  for (int i = 0; i < 100; ++i) feed(FrameType::kDatagram, 2, datagram);
  EXPECT_LE(s.reader.buffered(), kInitialWindow + static_cast<std::int64_t>(kMaxDataChunk));
  int got = 0;
  while (s.reader.buffered() > 0) {
    EXPECT_EQ(run(recv(s.reader)).kind, Kind::kDatagram);
    ++got;
  }
  EXPECT_EQ(got, 17);
  EXPECT_TRUE(drain().empty()) << "datagrams are dropped, the stream stays";
  feed(FrameType::kDatagram, 2, "after");
  EXPECT_EQ(run(recv(s.reader)).bytes, "after");
}

// The peer sends only while it holds credit for a whole chunk and adds back every WINDOW it
// receives. Each round the reader takes four chunks, 262,144 bytes, the step at which credit is
// owed, so credit keeps returning through 64 rounds and the stream must never be reset.
TEST_F(MuxFixture, ConformingPeerNeverTripsTheOverrunGuard) {
  auto s = mux->register_stream(2);
  const std::string chunk(65536, 'x');
  std::int64_t credit = kInitialWindow;
  for (int round = 0; round < 64; ++round) {
    while (credit >= 65536) {
      feed(FrameType::kData, 2, chunk);
      credit -= 65536;
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(run(recv(s.reader)).kind, Kind::kData);
    for (const auto& m : drain()) {
      auto f = decode_frame(m.data);
      // Only WINDOW frames may be queued; a RESET here would mean the overrun guard fired.
      ASSERT_EQ(f->type, 4) << "only WINDOW frames expected";
      credit += *window_credit(f->payload);
    }
  }
  EXPECT_EQ(mux->stream_count(), 1u);
}

// Dropping the test's handle queues nothing while a stream is alive; once that stream goes, its
// RESET and then the websocket Close are queued.
TEST_F(MuxFixture, ReleasedConnectionIsClosed) {
  auto s = mux->register_stream(2);
  mux.reset();
  EXPECT_TRUE(drain().empty()) << "a live stream still holds the connection";
  { auto gone = std::move(s); }
  EXPECT_EQ(summary(drain()), (std::vector<std::string>{"RESET 2", "Close"}));
}

// After close, an OPEN yields no stream, a newly registered stream starts out reset, and the only
// message queued is the single Close.
TEST_F(MuxFixture, ClosedConnectionHandsOutNoNewStreams) {
  run(mux->close());
  EXPECT_FALSE(dispatch_frame(*mux, encode_frame(FrameType::kOpen, 2, "")));
  auto late = mux->register_stream(4);
  EXPECT_EQ(run(recv(late.reader)).kind, Kind::kReset);
  EXPECT_EQ(summary(drain()), std::vector<std::string>{"Close"});
}

}  // namespace
}  // namespace vardune::mux
