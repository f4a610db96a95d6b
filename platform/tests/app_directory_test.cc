/*
 * Compares the result of AppDirectory before and after a move to "/".
 */
#include "platform/app_directory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace kestro {
namespace {

TEST(AppDirectory, IsTheExecutablesDirectoryWhateverTheWorkingDirectory) {
  const std::string before = AppDirectory();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.back(), '/');
  // Needs the test executable's directory to hold a file named platform_tests.
  EXPECT_TRUE(std::filesystem::exists(before + "platform_tests"));

  const auto cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir("/"), 0);
  EXPECT_EQ(AppDirectory(), before);
  // Puts the working directory back for the tests that run later in this process.
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace kestro
