#pragma once
// RelayedConnection: a mapper's connection from the moment its relay
// starts: the connection itself, held leases on its two sockets, and the
// relay session that moves its bytes. It relays first on the peer thread;
// one that goes on is passed to a relay loop whole, and the loop owns it
// until its relay is over; its end then runs on the work pool, since the
// end's steps (the disconnect handlers, the closing of both sockets) may
// block, and a loop must not.
//
// How a relayed connection ends, whoever served it: Finish, below.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/mapped_port_data.h"
#include "net/conn/relay_job.h"
#include "net/server/served_connection.h"
#include "net/stack/socket_handle.h"
#include "platform/work_pool.h"

namespace kestro {

class TIdStack;

class RelayedConnection : public RelayJob, public PoolWork {
 public:
  // Null when a socket is gone already (closed by the end of the server or
  // of the connect), or cannot be made non-blocking, or the PROXY header the
  // mapper asks for cannot name the client; the connection's local side is
  // closed then, and the caller keeps it.
  static std::unique_ptr<RelayedConnection> Start(TIdStack& stack,
                                                  std::unique_ptr<ServedConnection>& connection);

  RelaySession& Session() override { return session_; }
  // Whether a hook must see the bytes: such a relay never goes to a loop.
  bool Hooked() const { return hooked_; }

  // Relays on the calling thread while the connection keeps talking; true
  // when the relay is over.
  bool RelayWhileTalking();
  // Passes the connection to a relay loop, which owns it from then on: the
  // calling thread, a peer thread, is free. Where no loop can take it, it
  // is relayed here to its end and ended here.
  static void PassToALoop(std::unique_ptr<RelayedConnection> relay,
                          std::unique_ptr<ServedConnection>& connection);
  // Relays on the calling thread to the end, then ends the connection;
  // `connection` stays with the caller (its thread ends it).
  void RelayHereToTheEnd();

 protected:
  void Released(std::unique_ptr<RelayJob> self, LetGo how) override;
  void Run() override;

 private:
  RelayedConnection(TIdStack& stack, ServedConnection& connection, SocketLease local,
                    SocketLease remote, std::string header);
  // Applies how the relay ended to both connections (which side ended,
  // the bytes each way) and lets go of the sockets' leases.
  void Conclude();

  ServedConnection& connection_;
  TIdMappedPortTCPData& record_;
  // Held while the relay runs: a socket closed by Conclude with no other
  // holder is closed at once.
  SocketLease local_;
  SocketLease remote_;
  // What goes to the remote first: the PROXY header, if any, then what the
  // client sent before the relay, which was buffered. Empty without a
  // header: the session then reads the buffer itself.
  const std::string localEarly_;
  const std::int64_t headerSize_;
  RelaySession session_;
  const bool hooked_;
  // Set only while the connection is passed on: the job owns it then.
  std::unique_ptr<ServedConnection> owned_;
  LetGo how_ = LetGo::kOver;
};

}  // namespace kestro
