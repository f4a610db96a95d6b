#include "net/conn/relay_session.h"

#include <sys/epoll.h>

namespace kestro {

namespace {

RelaySide Other(RelaySide side) {
  return side == RelaySide::kLocal ? RelaySide::kRemote : RelaySide::kLocal;
}

// Nothing is left for this flow to write: it failed, or wrote all it read.
bool Drained(const RelayFlow& flow) {
  return flow.Failure() != 0 || !flow.Waiting();
}

}  // namespace

RelaySession::RelaySession(TIdStack& stack, int local, int remote, std::string_view localEarly,
                           std::string_view remoteEarly, FlowHooks toRemote, FlowHooks toLocal)
    : sides_{Side(stack, local, remote, localEarly, toRemote),
             Side(stack, remote, local, remoteEarly, toLocal)} {}

bool RelaySession::Stopping() const {
  for (const Side& side : sides_) {
    if (side.flow.Ended() || side.flow.Failure() != 0) return true;
  }
  return false;
}

std::uint32_t RelaySession::WantedEvents(RelaySide side) const {
  const Side& self = At(side);
  std::uint32_t wanted = 0;
  if (!Stopping() && !self.flow.Waiting()) wanted |= EPOLLIN | EPOLLRDHUP;
  if (!Drained(At(Other(side)).flow)) wanted |= EPOLLOUT;
  if (self.hungUp && (Stopping() || self.flow.Waiting())) wanted |= EPOLLET;
  return wanted;
}

void RelaySession::Reported(RelaySide side, std::uint32_t events) {
  Side& self = At(side);
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) self.readable = true;
  if ((events & (EPOLLHUP | EPOLLERR)) != 0) self.hungUp = true;
}

bool RelaySession::Serve(std::span<char> scratch) {
  for (Side& side : sides_) {
    const bool read = !Stopping() && (side.readable || side.hungUp);
    side.flow.Move(read ? RelayFlow::Read::kMay : RelayFlow::Read::kNot, scratch);
    side.readable = false;
  }
  if (!Stopping() || !Drained(sides_[0].flow) || !Drained(sides_[1].flow)) return false;
  const RelayFlow& local = sides_[0].flow;
  const RelayFlow& remote = sides_[1].flow;
  if (local.Failure() != 0 || remote.Failure() != 0) {
    end_ = RelayResult::End::kFailed;
    failure_ = local.Failure() != 0 ? local.Failure() : remote.Failure();
  } else {
    end_ = local.Ended() ? RelayResult::End::kLocal : RelayResult::End::kRemote;
  }
  return true;
}

bool RelaySession::MovingBulk() const {
  return sides_[0].flow.LastReadFull() || sides_[1].flow.LastReadFull();
}

RelayResult RelaySession::Result() const {
  RelayResult result;
  result.end = end_;
  result.failure = failure_;
  result.fromLocal = sides_[0].flow.BytesRead();
  result.toRemote = sides_[0].flow.BytesWritten();
  result.fromRemote = sides_[1].flow.BytesRead();
  result.toLocal = sides_[1].flow.BytesWritten();
  return result;
}

}  // namespace kestro
