#include "net/conn/relay_here.h"

#include <poll.h>
#include <sys/epoll.h>

#include <memory>
#include <span>

#include "net/conn/relay_session.h"
#include "net/stack/epoll_set.h"
#include "net/stack/error_numbers.h"
#include "net/stack/sockets_ops.h"

namespace kestro {

namespace {

constexpr int kQuietTurns = 8;
constexpr int kQuietMs = 10;
// Small enough to sit in stack pages the connect step has touched anyway, so
// that a held connection's thread keeps no more memory than before.
constexpr std::size_t kQuietScratch = 1024;
// As large as a loop's: a whole relay here may move bulk data.
constexpr std::size_t kEndScratch = 32 * 1024;

enum class Waited { kReady, kQuiet };

// One poll on both sockets, as the session wants them watched; what it found
// goes to the session. A hung-up socket that cannot be read now is left out
// unless it is to take bytes: poll reports a hang-up whatever was asked for.
// While the relay goes on, one of the two is always watched.
Waited WaitOnce(RelaySession& session, int timeoutMs) {
  pollfd fds[2];
  const RelaySession::Watches watches = session.WantedEvents();
  for (RelaySide side : kRelaySides) {
    const RelaySession::Watch& wanted = watches[static_cast<std::size_t>(side)];
    const bool leftOut = wanted.hungUpUnread && (wanted.events & EPOLLOUT) == 0;
    fds[static_cast<int>(side)] = {
        leftOut ? -1 : session.Fd(side),
        static_cast<short>(wanted.events & (EPOLLIN | EPOLLOUT | EPOLLRDHUP)), 0};
  }
  for (;;) {
    const int count = sockops::Poll(fds, 2, timeoutMs);
    if (count == 0) return Waited::kQuiet;
    if (count > 0) break;
    if (sockops::LastError() == kErrInterrupted) continue;
    PauseAfterBrokenWait();  // out of memory for the wait, for a moment
    if (timeoutMs >= 0) return Waited::kQuiet;
  }
  for (RelaySide side : kRelaySides) {
    const short got = fds[static_cast<int>(side)].revents;
    std::uint32_t events = 0;
    if ((got & POLLIN) != 0) events |= EPOLLIN;
    if ((got & POLLOUT) != 0) events |= EPOLLOUT;
    if ((got & POLLRDHUP) != 0) events |= EPOLLRDHUP;
    if ((got & (POLLHUP | POLLNVAL)) != 0) events |= EPOLLHUP;
    if ((got & POLLERR) != 0) events |= EPOLLERR;
    if (events != 0) session.Reported(side, events);
  }
  return Waited::kReady;
}

bool ServeWhileTalking(RelaySession& session) {
  char scratch[kQuietScratch];
  const std::span<char> area(scratch, sizeof scratch);
  // The early bytes first, and what a side already known to be readable
  // holds.
  if (session.Serve(area)) return true;
  for (int turn = 0; turn < kQuietTurns; ++turn) {
    for (const RelaySession::Watch& wanted : session.WantedEvents()) {
      if (wanted.hungUpUnread) return false;
    }
    if (WaitOnce(session, kQuietMs) == Waited::kQuiet) return false;
    if (session.Serve(area)) return true;
    if (session.MovingBulk()) return false;
  }
  return false;
}

void ServeToTheEnd(RelaySession& session) {
  const auto scratch = std::make_unique_for_overwrite<char[]>(kEndScratch);
  const std::span<char> area(scratch.get(), kEndScratch);
  while (!session.Serve(area)) WaitOnce(session, -1);
}

}  // namespace

bool ServeHere(RelaySession& session, ServeUntil until) {
  if (until == ServeUntil::kQuiet) return ServeWhileTalking(session);
  ServeToTheEnd(session);
  return true;
}

}  // namespace kestro
