// A stream's flow control fed frames by hand: what it says to do with each, the credit it owes,
// the window it grants. No sockets, no threads, no clock.
#include "mux/flow_control.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vardune::mux {
namespace {

// Every frame's payload is a prefix view of this one shared buffer, so the views stay valid for
// the whole run; substr stops at the buffer's end, so asking for more than kMaxDataChunk bytes
// gives exactly kMaxDataChunk.
const std::string kPayload(kMaxDataChunk, 'x');

FrameView frame(FrameType type, std::size_t n) {
  return FrameView{static_cast<std::uint8_t>(type), 2, std::string_view(kPayload).substr(0, n)};
}
FrameView data(std::size_t n) { return frame(FrameType::kData, n); }
FrameView datagram(std::size_t n) { return frame(FrameType::kDatagram, n); }
// The payload goes in as given, so a case can hand a WINDOW fewer or more than the four credit
// bytes.
FrameView window_frame(std::string_view payload) {
  return FrameView{static_cast<std::uint8_t>(FrameType::kWindow), 2, payload};
}

// Used only in failure messages; a value the switch does not name prints as "?".
const char* name(FlowStep step) {
  switch (step) {
    case FlowStep::kHandOver: return "hand over";
    case FlowStep::kDrop: return "drop";
    case FlowStep::kReset: return "reset";
    case FlowStep::kWakeWriters: return "wake writers";
  }
  return "?";
}

// One thing that happens to a stream: a frame arrives, or its reader takes bytes.
struct Event {
  // The run loop maps kArrives to received and checks the returned step, and the other three kinds
  // to data_handed_out, datagram_handed_out and not_handed_over with n bytes, in list order.
  enum class What { kArrives, kReaderTakesData, kReaderTakesDatagram, kNotHandedOver } what;
  FrameView frame;
  std::size_t n = 0;
  FlowStep want = FlowStep::kDrop;  // for kArrives
};
Event arrives(FrameView f, FlowStep want) { return {Event::What::kArrives, f, 0, want}; }
Event takes_data(std::size_t n) { return {Event::What::kReaderTakesData, {}, n}; }
Event takes_datagram(std::size_t n) { return {Event::What::kReaderTakesDatagram, {}, n}; }
// A frame that was accepted but never reached the reader: its n bytes go to not_handed_over and
// must free room like a hand-out.
Event lost(std::size_t n) { return {Event::What::kNotHandedOver, {}, n}; }

std::vector<Event> repeat(int times, const Event& e) { return std::vector<Event>(static_cast<std::size_t>(times), e); }
// Takes a by value and appends b, so a case reads as a long prefix plus a short tail.
std::vector<Event> operator+(std::vector<Event> a, const std::vector<Event>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The bound is 17 full chunks, the window plus one frame. A 1-byte DATA past it returns kReset and
// is not counted. After that every frame, WINDOW included, returns kDrop, and only hand-outs still
// lower buffered: 17 chunks less the one taken leaves 16. Datagrams are held to the same bound by
// dropping instead: after 17 of kMaxDatagram one more is dropped, 493 bytes still fit and 1 more
// does not, so 17 * kMaxDatagram + 493 sits exactly on the bound.
TEST(FlowControlTest, WhatWaitsForTheReaderIsBoundedByTheWindowAndOneFrame) {
  constexpr std::size_t kChunk = kMaxDataChunk;
  constexpr std::size_t kBigDatagram = kMaxDatagram;
  const struct Case {
    const char* why;
    std::vector<Event> events;
    std::int64_t buffered_after;
  } cases[] = {
      {"a full window and one frame of slack are handed over", repeat(17, arrives(data(kChunk), FlowStep::kHandOver)),
       17 * kChunk},
      {"one byte past that is an overrun",
       repeat(17, arrives(data(kChunk), FlowStep::kHandOver)) + std::vector{arrives(data(1), FlowStep::kReset)},
       17 * kChunk},
      {"after an overrun everything is dropped, credit too",
       repeat(17, arrives(data(kChunk), FlowStep::kHandOver)) +
           std::vector{arrives(data(1), FlowStep::kReset), takes_data(kChunk), arrives(data(1), FlowStep::kDrop),
                       arrives(datagram(1), FlowStep::kDrop),
                       arrives(window_frame(std::string("\0\0\1\0", 4)), FlowStep::kDrop)},
       16 * kChunk},
      {"what the reader took makes room again",
       repeat(17, arrives(data(kChunk), FlowStep::kHandOver)) +
           std::vector{takes_data(kChunk), arrives(data(kChunk), FlowStep::kHandOver)},
       17 * kChunk},
      {"a payload that never reached the reader takes no room",
       repeat(17, arrives(data(kChunk), FlowStep::kHandOver)) +
           std::vector{lost(kChunk), arrives(data(kChunk), FlowStep::kHandOver)},
       17 * kChunk},
      {"empty DATA takes no room", std::vector{arrives(data(0), FlowStep::kHandOver)}, 0},
      {"datagrams past the bound are dropped, and the stream stays",
       repeat(17, arrives(datagram(kBigDatagram), FlowStep::kHandOver)) +
           std::vector{arrives(datagram(kBigDatagram), FlowStep::kDrop), arrives(datagram(493), FlowStep::kHandOver),
                       arrives(datagram(1), FlowStep::kDrop), takes_datagram(kBigDatagram),
                       arrives(datagram(kBigDatagram), FlowStep::kHandOver)},
       17 * kBigDatagram + 493},
      {"frames that carry no flow are not counted",
       std::vector{arrives(frame(FrameType::kOpen, 10), FlowStep::kDrop), arrives(frame(FrameType::kClose, 10), FlowStep::kDrop),
                   arrives(frame(FrameType::kReset, 10), FlowStep::kDrop),
                   arrives(FrameView{7, 2, std::string_view(kPayload).substr(0, 10)}, FlowStep::kDrop)},
       0},
  };
  // A fresh FlowControl per case, so no case inherits another's buffered bytes or reset state.
  for (const auto& c : cases) {
    FlowControl flow;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      const Event& e = c.events[i];
      switch (e.what) {
        case Event::What::kArrives: {
          const FlowStep got = flow.received(e.frame);
          EXPECT_EQ(got, e.want) << c.why << ", event " << i << ": " << name(got) << " instead of " << name(e.want);
          break;
        }
        case Event::What::kReaderTakesData: flow.data_handed_out(e.n); break;
        case Event::What::kReaderTakesDatagram: flow.datagram_handed_out(e.n); break;
        case Event::What::kNotHandedOver: flow.not_handed_over(e.n); break;
      }
    }
    EXPECT_EQ(flow.buffered(), c.buffered_after) << c.why;
  }
}

// Each step passes its DATA bytes, then its datagram bytes, then asks credit_due once. Only DATA
// counts: 262,143 bytes owe nothing, 300,000 datagram bytes add nothing, and one more DATA byte
// reaches 262,144, returned whole. Asking again gives 0, so credit_due clears what it reports.
// Then 65,536 bytes stay below the step, and 262,144 more make 327,680, all returned at once.
TEST(FlowControlTest, CreditIsOwedInStepsOfAQuarterWindowForDataOnly) {
  FlowControl flow;
  // What arrives is handed out at once, in frames of at most a chunk.
  auto pass = [&flow](FrameType type, std::size_t n) {
    // A zero count passes nothing; each piece is received and handed out at once, so buffered
    // stays at zero while only the owed credit grows.
    for (std::size_t left = n; left > 0;) {
      const std::size_t k = std::min(left, type == FrameType::kData ? kMaxDataChunk : kMaxDatagram);
      ASSERT_EQ(flow.received(frame(type, k)), FlowStep::kHandOver);
      if (type == FrameType::kData) {
        flow.data_handed_out(k);
      } else {
        flow.datagram_handed_out(k);
      }
      left -= k;
    }
  };
  struct Step {
    std::size_t data, datagrams;
    std::uint32_t due;
    const char* why;
  } steps[] = {
      {262'143, 0, 0, "one byte short of a step"},
      {0, 300'000, 0, "datagrams owe no credit"},
      {1, 0, 262'144, "a whole step is due at once"},
      {0, 0, 0, "and then owed no more"},
      {65'536, 0, 0, "a quarter of a step"},
      {262'144, 0, 327'680, "everything owed goes back, not just one step"},
  };
  for (const auto& s : steps) {
    pass(FrameType::kData, s.data);
    pass(FrameType::kDatagram, s.datagrams);
    EXPECT_EQ(flow.credit_due(), s.due) << s.why;
  }
  EXPECT_EQ(flow.buffered(), 0);
}

// take_window is all or nothing: a take larger than what is left fails and changes nothing, so
// after kInitialWindow - 100 a take of 101 fails and one of 100 empties it. Grants read the first
// four payload bytes big-endian: 00 00 01 00 is 256 and the trailing ff ff add nothing. A zero
// grant still wakes writers. The largest grant, 0xffffffff, fills only to kMaxWindow, and later
// grants leave it there.
TEST(FlowControlTest, SendWindowIsTakenWholeAndGrownUpToItsCap) {
  FlowControl flow;
  EXPECT_EQ(flow.window(), kInitialWindow);
  EXPECT_FALSE(flow.take_window(kInitialWindow + 1)) << "more than the window";
  EXPECT_EQ(flow.window(), kInitialWindow) << "a failed take takes nothing";
  EXPECT_TRUE(flow.take_window(kInitialWindow - 100));
  EXPECT_FALSE(flow.take_window(101)) << "a chunk is never split to fit";
  EXPECT_TRUE(flow.take_window(100));
  EXPECT_EQ(flow.window(), 0);

  struct Grant {
    std::string payload;
    FlowStep want;
    std::int64_t window_after;
    const char* why;
  } grants[] = {
      {std::string("\0\0\1", 3), FlowStep::kDrop, 0, "shorter than 4 bytes: no grant"},
      {std::string("\0\0\1\0\xff\xff", 6), FlowStep::kWakeWriters, 256, "only the first four bytes count"},
      {std::string("\0\0\0\0", 4), FlowStep::kWakeWriters, 256, "a grant of nothing"},
      {std::string("\xff\xff\xff\xff", 4), FlowStep::kWakeWriters, kMaxWindow, "the largest grant fills to the cap"},
      {std::string("\xff\xff\xff\xff", 4), FlowStep::kWakeWriters, kMaxWindow, "and the next adds nothing"},
      {std::string("\0\0\0\1", 4), FlowStep::kWakeWriters, kMaxWindow, "nor does the smallest"},
  };
  for (const auto& g : grants) {
    EXPECT_EQ(flow.received(window_frame(g.payload)), g.want) << g.why;
    EXPECT_EQ(flow.window(), g.window_after) << g.why;
  }
  // A thousand largest grants sum far past any 32-bit value, yet the window must stay at
  // kMaxWindow.
  for (int i = 0; i < 1000; ++i) flow.grant(0xffffffff);
  EXPECT_EQ(flow.window(), kMaxWindow) << "many grants never pass the cap";
  EXPECT_TRUE(flow.take_window(kMaxWindow)) << "the capped window can all be used";
  flow.grant(256);
  EXPECT_EQ(flow.window(), 256) << "and is granted again from there";
}

// Two ends of a stream wired by hand: the sender writes chunks of any size whenever its window
// allows, the receiver's reader takes what arrived in bites of any size, and each WINDOW goes
// back as it falls due. However the two interleave, the guard never fires and data keeps moving.
TEST(FlowControlTest, APeerThatKeepsTheWindowNeverTripsTheGuardAndNeverStalls) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    std::mt19937 random(seed);
    FlowControl sender;    // the peer's side of the window
    FlowControl receiver;  // ours
    std::int64_t waiting = 0;  // bytes arrived and not yet taken by our reader
    std::int64_t owed = 0;     // bytes taken by our reader and not yet credited
    std::int64_t moved = 0;
    for (int step = 0; step < 20'000; ++step) {
      // An even draw tries a chunk of 1 to kMaxDataChunk bytes; if the sender's window cannot hold
      // it whole, the step is skipped, like a writer that waits.
      if (random() % 2 == 0) {
        const std::size_t chunk = 1 + random() % kMaxDataChunk;
        if (!sender.take_window(static_cast<std::int64_t>(chunk))) continue;
        const FlowStep got = receiver.received(data(chunk));
        ASSERT_EQ(got, FlowStep::kHandOver) << "seed " << seed << ", step " << step << ": " << name(got);
        waiting += static_cast<std::int64_t>(chunk);
      } else if (waiting > 0) {
        const auto bite = std::min<std::int64_t>(waiting, 1 + random() % (2 * kMaxDataChunk));
        receiver.data_handed_out(static_cast<std::size_t>(bite));
        waiting -= bite;
        owed += bite;
        moved += bite;
        // Whatever credit_due returns goes straight back as a 4-byte big-endian WINDOW and must
        // wake the sender's writers.
        if (const std::uint32_t credit = receiver.credit_due()) {
          owed -= credit;
          const char bytes[4] = {static_cast<char>(credit >> 24), static_cast<char>(credit >> 16),
                                 static_cast<char>(credit >> 8), static_cast<char>(credit)};
          ASSERT_EQ(sender.received(window_frame(std::string_view(bytes, 4))), FlowStep::kWakeWriters);
        }
      }
      // A sender that never exceeds its window never leaves more than kInitialWindow unread at the
      // receiver, below the bound that resets.
      ASSERT_LE(receiver.buffered(), kInitialWindow) << "seed " << seed;
      // Every byte of the initial window is in exactly one place: the sender's window, waiting at
      // the receiver, or taken and not yet credited. A sum other than kInitialWindow means credit
      // was dropped or invented.
      ASSERT_EQ(sender.window() + waiting + owed, kInitialWindow) << "seed " << seed << ", step " << step
                                                                  << ": credit was lost or made up";
    }
    // If owed credit were held back, the sender's window would stay empty and moved would stop
    // growing well short of 100 chunks.
    EXPECT_GT(moved, 100 * kMaxDataChunk) << "seed " << seed << ": the data stalled";
  }
}

}  // namespace
}  // namespace vardune::mux
