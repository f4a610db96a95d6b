#include "app/kestrod/access/datagram_access_check.h"

#include "app/kestrod/access/access_check.h"
#include "net/stack/endpoint_text.h"

namespace kestro {

DatagramVerdict DatagramAccessCheck::Admit(const std::string& clientIP, int clientPort,
                                           RefusalNotice notice) {
  const std::optional<std::string> why = RefusalOf(*policy_, clientIP, localPort_);
  if (!why) return DatagramVerdict::kAdmit;
  // The log's writer takes the line without waiting: this runs on a loop.
  if (log_ && notice == RefusalNotice::kTell) {
    log_->Write(Stream::kErr,
                "refused: " + EndpointText(clientIP, clientPort) + " on " + mapping_ + ": " + *why);
  }
  return DatagramVerdict::kRefuse;
}

}  // namespace kestro
