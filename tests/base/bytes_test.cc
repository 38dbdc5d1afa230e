#include "base/bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/system/address_sanitizer.h"

namespace vardune {
namespace {

TEST(BytesTest, HeadersGoInFrontOfThePayloadWhereItLies) {
  Bytes b = Bytes::with_room(65536);
  EXPECT_EQ(b.headroom(), Bytes::kHeadroom);
  EXPECT_GE(b.tailroom(), 65536u);
  std::memcpy(b.tail(), "payload", 7);
  b.commit(7);
  const char* payload = b.data();
  std::memcpy(b.prepend(5), "head:", 5);
  EXPECT_EQ(b.view(), "head:payload");
  EXPECT_EQ(b.data() + 5, payload) << "the payload did not move";
  b.drop_front(5);
  EXPECT_EQ(b.view(), "payload");
  b.truncate(3);
  EXPECT_EQ(b.view(), "pay");

  Bytes moved = std::move(b);
  EXPECT_EQ(moved.view(), "pay");
  EXPECT_TRUE(b.empty());  // NOLINT: a moved-from buffer is empty and may be reused
  b = Bytes::copy_of("again", 0);
  EXPECT_EQ(b.view(), "again");
  EXPECT_EQ(b.headroom(), 0u);
}

// Bulk buffers are reused while traffic flows, and go back to the system once it stops.
TEST(BytesTest, PooledBlocksAreReusedThenHandedBack) {
  std::thread([] {
    trim_pooled_blocks();
    trim_pooled_blocks();
    ASSERT_EQ(pooled_blocks(), 0u);
    {
      std::vector<Bytes> burst;
      for (int i = 0; i < 8; ++i) burst.push_back(Bytes::with_room(60000));
    }
    EXPECT_EQ(pooled_blocks(), 8u) << "freed blocks are kept for the next burst";
    trim_pooled_blocks();
    EXPECT_EQ(pooled_blocks(), 8u) << "all eight were in use since the last trim";
    {
      std::vector<Bytes> smaller;
      for (int i = 0; i < 3; ++i) smaller.push_back(Bytes::with_room(60000));
      EXPECT_EQ(pooled_blocks(), 5u) << "taken from the pool, not from the system";
      Bytes small = Bytes::with_room(100);
      EXPECT_EQ(pooled_blocks(), 5u) << "small buffers come from the heap";
    }
    trim_pooled_blocks();
    EXPECT_EQ(pooled_blocks(), 3u) << "five were not needed since the last trim";
    trim_pooled_blocks();
    EXPECT_EQ(pooled_blocks(), 0u) << "idle: everything goes back";
  }).join();
}

// A buffer taken again from the pool is whole: all of its room, headroom included, is the new
// owner's (with AddressSanitizer, none of it is left marked as released).
TEST(BytesTest, ABlockTakenAgainFromThePoolIsWhole) {
  std::thread([] {
    char* first = nullptr;
    {
      Bytes b = Bytes::with_room(60000);
      first = b.data() - b.headroom();
    }
    Bytes again = Bytes::with_room(60000);
    char* block = again.data() - again.headroom();
    ASSERT_EQ(block, first) << "the released block was not reused";
    const std::size_t room = again.headroom() + again.tailroom();
    std::memset(block, 'x', room);
    EXPECT_EQ(std::string_view(block, room), std::string(room, 'x'));
  }).join();
}

// Pooled blocks come from the system, not the heap, so AddressSanitizer knows nothing of them by
// itself: a buffer used after its release would read or overwrite whoever takes the block next,
// and a write past a block's end would land in the block mapped beside it. Both must be reported.
TEST(BytesDeathTest, UseOfAPooledBlockOutsideItsBufferIsReported) {
  if (!system::kAddressSanitizer) GTEST_SKIP() << "only a build with AddressSanitizer reports it";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    void (*touch)();
    const char* why;
  } cases[] = {
      {[] {
         Bytes b = Bytes::with_room(60000);
         volatile char* p = b.data();
         b = Bytes();
         (void)*p;
       },
       "a read of a buffer after its release"},
      {[] {
         Bytes b = Bytes::with_room(60000);
         volatile char* p = b.data() + 1000;
         b = Bytes();
         *p = 'x';
       },
       "a write into it"},
      {[] {
         Bytes b = Bytes::copy_of(std::string(30000, 'x'));
         const std::string_view released = b.view();
         b = Bytes();
         static std::string copy;
         copy = released;
       },
       "a copy out of it (a view kept past its buffer)"},
      {[] {
         Bytes b = Bytes::with_room(60000);
         char* end = b.tail() + b.tailroom();
         std::memset(end - 8, 'x', 9);
       },
       "one byte past the end of a buffer's room"},
      {[] {
         Bytes b = Bytes::with_room(60000, 0);
         std::memset(b.data() - 1, 'x', 2);
       },
       "one byte before a buffer without headroom"},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(c.touch(), "AddressSanitizer: use-after-poison") << c.why;
  }
}

}  // namespace
}  // namespace vardune
