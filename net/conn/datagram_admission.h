#pragma once
// DatagramAdmission: who may have a UDP session. Asked on the relay's loop
// thread when a datagram comes from a client that has none, so it must not
// block. A refused client's datagrams keep being refused, one by one, as
// long as it sends; `notice` tells the first of them in an idle time-out
// from the others, so that a refusal is reported once, not per datagram.

#include <string>

namespace kestro {

enum class DatagramVerdict { kAdmit, kRefuse };
enum class RefusalNotice { kTell, kQuiet };

class DatagramAdmission {
 public:
  virtual ~DatagramAdmission() = default;
  // `clientIP` numeric; an IPv4 client is written as one ("192.0.2.7"),
  // also on a socket of both families. `notice` applies when it refuses.
  virtual DatagramVerdict Admit(const std::string& clientIP, int clientPort,
                                RefusalNotice notice) = 0;
};

}  // namespace kestro
