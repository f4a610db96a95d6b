#include "app/kestrod/access/datagram_access_check.h"

#include "app/kestrod/access/access_check.h"
#include "app/kestrod/output/refusal_line.h"

namespace kestro {

DatagramVerdict DatagramAccessCheck::Admit(const std::string& clientIP, int clientPort,
                                           RefusalNotice notice) {
  const std::optional<std::string> why = RefusalOf(*policy_, clientIP, localPort_);
  if (!why) return DatagramVerdict::kAdmit;
  // The log's writer takes the line without waiting: this runs on a loop.
  if (log_ && notice == RefusalNotice::kTell) {
    log_->Write(Stream::kErr, RefusalLine(clientIP, clientPort, mapping_, *why));
  }
  return DatagramVerdict::kRefuse;
}

}  // namespace kestro
