/*
 * Runs both flows of a relayed connection turn by turn until one side ends or fails, then keeps
 * moving only what was already read. Serve uses up the readable marks that Reported left and, once
 * both flows are drained, settles the end and the failure that Result hands out with the byte
 * counts.
 */
#include "net/conn/relay_session.h"

namespace kestro {

RelaySession::RelaySession(TIdStack& stack, int local, int remote, std::string_view localEarly,
                           std::string_view remoteEarly, FlowHooks toRemote, FlowHooks toLocal)
    : sides_{Side(stack, local, remote, localEarly, toRemote),
             Side(stack, remote, local, remoteEarly, toLocal)} {}

bool RelaySession::Serve(std::span<char> scratch) {
  for (Side& side : sides_) {
    // Tested afresh for each side: when the local flow ends in this pass, the remote socket is
    // already not read any more.
    const bool read = !stopping_ && (side.readable || side.hungUp);
    side.flow.Move(read ? RelayFlow::Read::kMay : RelayFlow::Read::kNot, scratch);
    side.readable = false;
    stopping_ = stopping_ || side.flow.Ended() || side.flow.Failure() != 0;
  }
  if (!stopping_ || !Drained(sides_[0].flow) || !Drained(sides_[1].flow)) return false;
  const RelayFlow& local = sides_[0].flow;
  const RelayFlow& remote = sides_[1].flow;
  if (local.Failure() != 0 || remote.Failure() != 0) {
    end_ = RelayResult::End::kFailed;
    // With both flows failed, the local one's number is reported.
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
