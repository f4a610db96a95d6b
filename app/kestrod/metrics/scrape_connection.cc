#include "app/kestrod/metrics/scrape_connection.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <string>
#include <string_view>

#include "app/kestrod/metrics/metrics_text.h"
#include "app/kestrod/metrics/scrape_answer.h"
#include "net/conn/tcp_connection.h"
#include "net/stack/exceptions.h"
#include "net/stack/stack.h"

namespace kestro {

namespace {

using Clock = std::chrono::steady_clock;

// Sends `bytes` by `deadline`. Each send may wait only for the time left,
// so a reader that takes a little now and then cannot stretch the whole.
// What does not go out in time, or on a failed socket, is dropped with the
// connection, which the caller closes next: the scraper has gone or does
// not read, and it asks again at its next scrape.
void SendWithin(TIdSocketHandle& socket, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    const timeval wait{static_cast<time_t>(left.count() / 1000000),
                       static_cast<suseconds_t>(left.count() % 1000000)};
    socket.SetOption(kLevelSocket, SO_SNDTIMEO, &wait, sizeof wait);
    const int sent = socket.Transmit(bytes.data(), static_cast<int>(bytes.size()), 0);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// The bytes to send for `head`; none when nobody waits for them.
std::string AnswerTo(const RequestHead& head, const ProgramCounters& counters) {
  switch (head.outcome) {
    case HeadOutcome::kComplete:
      return ScrapeAnswer(head.text, [&counters] { return MetricsExposition(counters); });
    case HeadOutcome::kTooLarge:
      return HeadTooLargeAnswer();
    case HeadOutcome::kTimedOut:
    case HeadOutcome::kEnded:
      break;
  }
  return {};
}

}  // namespace

void ServeScrape(TIdTCPConnection& connection, const ProgramCounters& counters,
                 const ScrapeLimits& limits) {
  try {
    const std::string answer = AnswerTo(ReadRequestHead(connection, limits.head), counters);
    SendWithin(connection.Binding(), answer, Clock::now() + limits.answerTime);
  } catch (const EIdException&) {
    // A scraper that resets, or a connection closed as the server stops:
    // nobody is left to tell, and a broken scrape is no news for the log.
  }
  connection.CloseConnection();
}

}  // namespace kestro
