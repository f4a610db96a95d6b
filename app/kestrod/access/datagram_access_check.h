#pragma once
// The access rules at a UDP mapping's door: asked when a datagram comes
// from a client without a session (see net/conn/datagram_admission.h). The
// relay counts the refused datagrams; with the connection log on, a refusal
// is logged once per client and idle time-out, in the log's style:
//   refused: CLIENT on PORT/udp -> HOST:PORT: deny 53@192.0.2.7

#include <memory>
#include <string>

#include "app/kestrod/access/access_rules.h"
#include "app/kestrod/output/line_sink.h"
#include "net/conn/datagram_admission.h"

namespace kestro {

class DatagramAccessCheck : public DatagramAdmission {
 public:
  // `log` null for no log; `localPort` the port the rules see (the bound
  // one, for a mapping of local port 0).
  DatagramAccessCheck(std::shared_ptr<const AccessPolicy> policy, int localPort,
                      std::shared_ptr<LineSink> log, std::string mapping)
      : policy_(std::move(policy)),
        localPort_(localPort),
        log_(std::move(log)),
        mapping_(std::move(mapping)) {}

  DatagramVerdict Admit(const std::string& clientIP, int clientPort, RefusalNotice notice) override;

 private:
  const std::shared_ptr<const AccessPolicy> policy_;
  const int localPort_;
  const std::shared_ptr<LineSink> log_;
  const std::string mapping_;
};

}  // namespace kestro
