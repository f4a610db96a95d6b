#include "app/kestrod/output/message_line.h"

#include <gtest/gtest.h>

namespace kestro {
namespace {

TEST(MessageLine, JoinsTheNonEmptyLinesWithOneBlank) {
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"Socket Error # 111\r\nConnection refused.", "Socket Error # 111 Connection refused."},
      // A socket error whose number has no text: no trailing blank.
      {"Socket Error # 11001\r\n", "Socket Error # 11001"},
      {"Socket Error # 10035\r\nOperation would block. ",
       "Socket Error # 10035 Operation would block."},
      {"'abc' is not a valid integer value", "'abc' is not a valid integer value"},
      {"\r\nleading", "leading"},
      {"one\r\n\r\ntwo", "one two"},
      {"lone\nfeed and\rreturn", "lone feed and return"},
      {"", ""},
      {"\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageLine(c.text), c.line) << c.text;
}

}  // namespace
}  // namespace kestro
