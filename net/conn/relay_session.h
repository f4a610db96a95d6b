#pragma once
// RelaySession: both directions of one relayed connection and what the last
// waits told of its two sockets. It decides what each socket is to be
// watched for and when the relay is over; whoever serves it (a loop thread
// or the connection's own thread) waits as it says, reports what the wait
// found, and calls Serve.
//
// Not thread safe: served by one thread at a time.

#include <sys/epoll.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "net/conn/relay_flow.h"

namespace kestro {

class TIdStack;

struct RelayResult {
  // Which side ended the relay: its end of data, after everything read from
  // either side had been written; or a failure on either side.
  enum class End { kLocal, kRemote, kFailed };
  End end = End::kFailed;
  int failure = 0;  // the error number, with kFailed
  std::int64_t fromLocal = 0;
  std::int64_t toRemote = 0;
  std::int64_t fromRemote = 0;
  std::int64_t toLocal = 0;
};

enum class RelaySide { kLocal, kRemote };
inline constexpr std::array<RelaySide, 2> kRelaySides = {RelaySide::kLocal, RelaySide::kRemote};

class RelaySession {
 public:
  // The early bytes, taken from one side before, are written first. The
  // hooks see the bytes each way (local to remote, remote to local).
  RelaySession(TIdStack& stack, int local, int remote, std::string_view localEarly,
               std::string_view remoteEarly, FlowHooks toRemote = {}, FlowHooks toLocal = {});
  RelaySession(const RelaySession&) = delete;
  RelaySession& operator=(const RelaySession&) = delete;

  int Fd(RelaySide side) const { return At(side).fd; }

  // What one socket is to be watched for: epoll events (its data while its
  // flow has nothing waiting and the relay goes on, and room for what waits
  // for it), and whether it has hung up and cannot be read now. A hang-up
  // is reported whatever a wait asks for, so such a socket is watched
  // edge-triggered by a loop and left out of a poll unless it is to take
  // bytes: otherwise its hang-up would be reported without pause.
  struct Watch {
    std::uint32_t events = 0;
    bool hungUpUnread = false;
    bool operator==(const Watch&) const = default;
    // As a loop's epoll set watches it.
    std::uint32_t EpollEvents() const { return hungUpUnread ? events | EPOLLET : events; }
  };
  using Watches = std::array<Watch, 2>;
  Watches WantedEvents() const {
    // The common case first: messages go straight through, both ways.
    if (!stopping_ && !sides_[0].flow.Waiting() && !sides_[1].flow.Waiting() && !sides_[0].hungUp &&
        !sides_[1].hungUp) {
      return {Watch{EPOLLIN | EPOLLRDHUP}, Watch{EPOLLIN | EPOLLRDHUP}};
    }
    return {WantedFor(0), WantedFor(1)};
  }
  // What a wait reported for `side`'s socket, as epoll events.
  void Reported(RelaySide side, std::uint32_t events) {
    Side& self = At(side);
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) self.readable = true;
    if ((events & (EPOLLHUP | EPOLLERR)) != 0) self.hungUp = true;
  }

  // Moves bytes both ways; true once the relay is over.
  bool Serve(std::span<char> scratch);
  // The last read of either side filled its space: a bulk transfer.
  bool MovingBulk() const;
  // How it ended, with the bytes counted; once Serve has returned true.
  RelayResult Result() const;

 private:
  struct Side {
    Side(TIdStack& stack, int from, int to, std::string_view early, FlowHooks hooks)
        : fd(from), flow(stack, from, to, early, hooks) {}
    const int fd;
    RelayFlow flow;  // reads this side's socket, writes the other's
    bool readable = false;
    // The socket has hung up or failed. Its flow reads on at every turn
    // until it sees the end or the error.
    bool hungUp = false;
  };

  Watch WantedFor(std::size_t index) const {
    const Side& self = sides_[index];
    const std::uint32_t wanted = Drained(sides_[index ^ 1].flow) ? 0u : std::uint32_t{EPOLLOUT};
    if (!self.flow.Waiting() && !stopping_) return Watch{wanted | EPOLLIN | EPOLLRDHUP};
    return Watch{wanted, self.hungUp};
  }
  // Nothing is left for this flow to write: it failed, or wrote all it read.
  static bool Drained(const RelayFlow& flow) { return flow.Failure() != 0 || !flow.Waiting(); }
  const Side& At(RelaySide side) const { return sides_[static_cast<std::size_t>(side)]; }
  Side& At(RelaySide side) { return sides_[static_cast<std::size_t>(side)]; }

  std::array<Side, 2> sides_;
  // A side has ended or failed: nothing more is read; what was read before
  // still goes out, as far as its receiver takes it. Only a move changes it.
  bool stopping_ = false;
  RelayResult::End end_ = RelayResult::End::kFailed;
  int failure_ = 0;
};

}  // namespace kestro
