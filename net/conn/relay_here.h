#pragma once
// Serving a relay session on the calling thread, waiting with poll on its
// two sockets: a connection's first exchanges, before any loop needs to
// know of it, and the whole relay where no loop can take it.

namespace kestro {

class RelaySession;

enum class ServeUntil {
  // While the connection keeps talking. A short one (a request, its reply,
  // the end) then costs no hand-over, no registration and no wake-up of
  // another thread. Gives up once it goes quiet for a moment, keeps going
  // past a few turns, moves bulk data, or has a hung-up socket it cannot
  // read now, all of which a loop serves at no thread's cost.
  kQuiet,
  kEnd,  // until the relay is over
};

// True once the relay is over; with kEnd always.
bool ServeHere(RelaySession& session, ServeUntil until);

}  // namespace kestro
