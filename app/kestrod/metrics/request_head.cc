#include "app/kestrod/metrics/request_head.h"

#include <string_view>

#include "net/conn/buffer.h"
#include "net/conn/tcp_connection.h"

namespace kestro {

namespace {

using Clock = std::chrono::steady_clock;

// The length of the head in `bytes`, its empty line included; 0 while the
// empty line has not come. A line may end in CR LF or in LF alone.
std::size_t HeadLength(std::string_view bytes) {
  const std::size_t crlf = bytes.find("\n\r\n");
  const std::size_t lf = bytes.find("\n\n");
  if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)) {
    return crlf + 3;
  }
  return lf == std::string_view::npos ? 0 : lf + 2;
}

// The time left until `deadline` in whole ms, rounded up so that a wait
// never ends early and spins.
int MsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

RequestHead ReadRequestHead(TIdTCPConnection& connection, const HeadLimits& limits) {
  const Clock::time_point deadline = Clock::now() + limits.time;
  TIdBuffer landing;
  for (;;) {
    const std::string_view buffered = connection.InputBuffer().View();
    const std::size_t length = HeadLength(buffered.substr(0, limits.bytes));
    if (length > 0) return {HeadOutcome::kComplete, std::string(buffered.substr(0, length))};
    if (buffered.size() > limits.bytes) return {HeadOutcome::kTooLarge, {}};
    const int wait = MsUntil(deadline);
    if (wait == 0) return {HeadOutcome::kTimedOut, {}};
    // One byte past the limit at most: enough to tell a head that is too
    // large, and nothing more is taken from the client.
    landing.Resize(limits.bytes + 1 - buffered.size());
    const std::int32_t received = connection.ReceiveIntoBuffer(
        TIdTCPConnection::OnClosed::kClose, wait, TIdTCPConnection::KeepIn::kInputBuffer, &landing);
    if (received == 0 && !connection.IsConnected()) return {HeadOutcome::kEnded, {}};
  }
}

}  // namespace kestro
