#include "engine/descriptor_budget.h"

#include <gtest/gtest.h>

namespace kestro {
namespace {

long g_open = 0;
long Open() {
  return g_open;
}

// Mappings start while a quarter of the limit (at least 64) stays free
// after them; the real count is taken again once when the estimate runs
// short, so descriptors given back meanwhile are used.
TEST(DescriptorBudget, KeepsAReserveAndCountsAgainOnceWhenShort) {
  const struct {
    long limit;
    long open;
    int mappings;
  } cases[] = {
      {256, 12, 45},     // (256 - 64 - 12) / 4
      {128, 12, 13},     // the least reserve, 64
      {1024, 100, 167},  // a quarter, 256
      {60, 10, 0},       // nothing left beyond the reserve
  };
  for (const auto& c : cases) {
    g_open = c.open;
    DescriptorBudget budget(c.limit, &Open);
    int started = 0;
    // Each mapping holds what the estimate says.
    while (started <= c.limit && budget.Take()) g_open = c.open + 4 * ++started;
    EXPECT_EQ(started, c.mappings) << c.limit;
  }
  g_open = 12;
  DescriptorBudget budget(256, &Open);
  for (int i = 0; i < 45; ++i) ASSERT_TRUE(budget.Take());
  g_open = 12 + 40 * 4;  // some mappings hold less than estimated
  EXPECT_TRUE(budget.Take()) << "counted again: 172 open";
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(budget.Take());
  EXPECT_FALSE(budget.Take());
  EXPECT_EQ(budget.Shortage(),
            "192 of the limit of 256 descriptors are open, and 64 are kept for connections");
}

TEST(DescriptorBudget, WithoutAKnownCountEveryMappingStarts) {
  g_open = -1;
  DescriptorBudget budget(100, &Open);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(budget.Take());
}

}  // namespace
}  // namespace kestro
