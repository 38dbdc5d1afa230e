#include "base/bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace vardune
