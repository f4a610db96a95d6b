/*
 * Pins the exact text that Format builds from a pattern and its arguments, including surplus or
 * missing arguments and an unknown directive, and the message texts of the exception classes.
 */
#include "platform/format.h"

#include <gtest/gtest.h>

#include "platform/exception.h"

namespace kestro {
namespace {

TEST(Format, Directives) {
  EXPECT_EQ(Format("Socket Error # %d\r\n%s", {10061, "Connection refused."}),
            "Socket Error # 10061\r\nConnection refused.");
  EXPECT_EQ(Format("%d", {-5}), "-5");
  EXPECT_EQ(Format("100%%", {}), "100%");
  EXPECT_EQ(Format("Not connected.", {"10.0.0.5"}), "Not connected.");  // extra args ignored
  EXPECT_EQ(Format("a%sb%s", {"x"}), "axb");                            // missing arg stays empty
  EXPECT_EQ(Format("trailing %", {}), "trailing %");
  EXPECT_EQ(Format("%q", {}), "%q");
}

TEST(PlatformErrors, Messages) {
  EXPECT_EQ(EListError(2).Message(), "List index out of bounds (2)");
  EXPECT_EQ(EConvertError::NotAnInteger("abc").Message(), "'abc' is not a valid integer value");
  // what() has to carry the same text as Message(); the comparison is by characters, not by
  // pointer.
  EXPECT_STREQ(EListError(-1).what(), "List index out of bounds (-1)");
}

}  // namespace
}  // namespace kestro
