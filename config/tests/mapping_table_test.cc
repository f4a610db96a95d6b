/*
 * Checks that reading a row's field by position gives the stored text, and that a position outside
 * the row throws EListError naming that position.
 */
#include "config/mapping_table.h"

#include <gtest/gtest.h>

#include "platform/exception.h"

namespace kestro {
namespace {

TEST(MappingEntry, FieldReadsHeldPositions) {
  const MappingEntry row{"8080", {"", "80", "10.0.0.5"}};
  EXPECT_EQ(row.Field(LocalHostField), "");
  EXPECT_EQ(row.Field(RemotePortField), "80");
  EXPECT_EQ(row.Field(RemoteHostField), "10.0.0.5");
}

TEST(MappingEntry, FieldOutsideTheRowFailsWithItsPosition) {
  const MappingEntry row{"8080", {"a", "80"}};
  // Two fields make 0 and 1 the valid positions, so 2 is the first one past the end.
  for (const int position : {2, 3, -1}) {
    try {
      row.Field(position);
      ADD_FAILURE() << "position " << position << " did not fail";
    } catch (const EListError& error) {
      EXPECT_EQ(error.Message(), "List index out of bounds (" + std::to_string(position) + ")");
    }
  }
}

}  // namespace
}  // namespace kestro
