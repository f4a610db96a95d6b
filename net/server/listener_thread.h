#pragma once
// TIdListenerThread: the one thread of an active server that waits on all
// its listening sockets, accepts each waiting connection and starts a peer
// thread for it. With an accept point it takes only the connections that
// come while none of the server's followers waits (see accept_point.h).
// Created halted; the server launches it.

#include <memory>

#include "net/server/id_thread.h"
#include "net/stack/socket_list.h"

namespace kestro {

class AcceptPoint;
class TIdTCPServer;

class TIdListenerThread : public TIdThread {
 public:
  // With an accept point (null for none) it waits there, together with the
  // server's followers, instead of on the bindings by itself.
  TIdListenerThread(TIdTCPServer& server, std::shared_ptr<AcceptPoint> point);

  int AcceptPollTime = 1000;  // ms, copied from the server

 protected:
  void WorkStep() override;
  // Closes the listening sockets and tells the server that it no longer
  // listens, however the listener ends.
  void WindUpStep() override;

 private:
  static constexpr int kAcceptBurst = 64;
  // Accepts up to kAcceptBurst connections waiting on `listening`, until
  // the queue is empty or an accept fails.
  void AcceptBurst(TIdSocket listening);
  // Accepts one connection and starts its peer; false when there was none
  // to accept or it failed (then after a pause).
  bool AcceptOne(TIdSocket listening);
  // Waits a moment after an accept or a thread hand-out failed, so that a
  // connection the system could not hand over does not spin the listener;
  // a stop request cuts the wait short.
  void PauseAfterFailure();

  TIdTCPServer& server_;
  const std::shared_ptr<AcceptPoint> point_;
  TIdSocketList handles_;
};

}  // namespace kestro
