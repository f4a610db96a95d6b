#pragma once
// What every kestrod end-to-end test needs: a settings file in a folder of
// its own, kestrod started on it and ready, and its threads and descriptors
// at that moment, to which it must come back once every connection has
// ended.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/kestrod_process.h"
#include "tests/support/peers.h"

namespace kestro::testing {

class KestrodFixture : public ::testing::Test {
 protected:
  // Writes the settings file: `rangeLine`, then `rows`.
  void WriteConfig(const std::vector<std::string>& rows, const std::string& rangeLine) {
    std::vector<std::string> lines = {rangeLine};
    lines.insert(lines.end(), rows.begin(), rows.end());
    config = dir.Write("Kestro.cfg", lines);
  }

  // Runs `argv`, waits for its ready line and notes its threads and
  // descriptors.
  std::unique_ptr<ChildProcess> Launch(const std::vector<std::string>& argv) {
    auto process = std::make_unique<ChildProcess>(argv);
    ready = process->WaitForLine("ready:", std::chrono::seconds(120)).value_or("");
    EXPECT_FALSE(ready.empty()) << "kestrod never became ready";
    baselineThreads = process->ThreadCount();
    baselineDescriptors = process->DescriptorCount();
    return process;
  }

  // Once every connection has ended, kestrod holds what it held when it
  // became ready: no thread and no descriptor leaks.
  void ExpectBackToBaseline(ChildProcess& process) {
    EXPECT_TRUE(Eventually([&] {
      return process.ThreadCount() == baselineThreads &&
             process.DescriptorCount() == baselineDescriptors;
    })) << "threads "
        << process.ThreadCount() << " (was " << baselineThreads << "), descriptors "
        << process.DescriptorCount() << " (was " << baselineDescriptors << ")";
  }

  void Stop(ChildProcess& process) {
    process.Signal(SIGTERM);
    const std::optional<int> code = process.Wait(std::chrono::seconds(600));
    std::string errors;
    if (code != 0) {
      for (const std::string& line : process.StderrLines()) errors += line + "\n";
    }
    EXPECT_EQ(code, 0) << errors;
  }

  TempDir dir;
  std::string config;
  std::string ready;
  int baselineThreads = 0;
  int baselineDescriptors = 0;
};

}  // namespace kestro::testing
