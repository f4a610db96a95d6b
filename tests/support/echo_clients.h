#pragma once
// Waiting for the echoes of many clients at once, in whatever order their
// connections are served.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/peers.h"

namespace kestro::testing {

// Each client has sent `echo`. Waits up to `wait` for the echoes until
// `count` clients in all have had theirs, marking them in `served`; a
// client that is gone (null) is left out. False when fewer came in time.
inline bool AwaitEchoes(std::vector<std::unique_ptr<RawClient>>& clients, std::vector<bool>& served,
                        int count, std::chrono::milliseconds wait, const std::string& echo = "e") {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (std::count(served.begin(), served.end(), true) >= count) return true;
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (served[i] || !clients[i]) continue;
      fds.push_back({clients[i]->Fd(), POLLIN, 0});
      which.push_back(i);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (fds.empty() || left.count() <= 0) return false;
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) continue;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      EXPECT_EQ(clients[which[k]]->Receive(echo.size()), echo) << "client " << which[k];
      served[which[k]] = true;
    }
  }
}

}  // namespace kestro::testing
