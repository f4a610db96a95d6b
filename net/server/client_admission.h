#pragma once
// ClientAdmission: who may connect to a server. It is asked about every
// accepted client on the thread that accepted it, before the connection
// object, a peer thread or a kept place at the gate exists: a refused client
// is closed at once and costs no more than its accept, so a flood of them
// takes no thread and holds no place.

#include <string>

namespace kestro {

enum class Admission { kAdmit, kRefuse };

class ClientAdmission {
 public:
  virtual ~ClientAdmission() = default;

  // `clientIP` as the stack writes it: on a dual-stack listener an IPv4
  // client is "::ffff:a.b.c.d". Called by the listener and the followers at
  // once; it must not block, since every client of the port waits for it.
  virtual Admission Admit(const std::string& clientIP, int clientPort) = 0;
};

}  // namespace kestro
