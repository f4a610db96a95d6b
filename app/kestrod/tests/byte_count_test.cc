#include "app/kestrod/byte_count.h"

#include <gtest/gtest.h>

namespace kestro {
namespace {

// Counts past the 32-bit limit stay exact in each direction, and the two
// directions do not mix.
TEST(ByteCount, CountsPastFourGibibytesInEachDirection) {
  TIdComponent counted(nullptr);
  auto count = std::make_shared<ByteCount>();
  StartByteCount(counted, count);
  constexpr std::int32_t kChunk = 1 << 28;
  for (int i = 0; i < 17; ++i) counted.CountWork(TWorkMode::wkRead, kChunk);
  for (int i = 0; i < 3; ++i) counted.CountWork(TWorkMode::wkWrite, kChunk);
  counted.CountWork(TWorkMode::wkWrite, 5);
  EXPECT_EQ(count->Total(counted, TWorkMode::wkRead), 17 * std::int64_t{kChunk});
  EXPECT_EQ(count->Total(counted, TWorkMode::wkWrite), 3 * std::int64_t{kChunk} + 5);
}

}  // namespace
}  // namespace kestro
