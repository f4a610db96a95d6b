#pragma once
// The access rules at one mapper's door: asked about every client right
// after its accept (see net/server/client_admission.h); a refused client
// is counted and, with the connection log on, logged in its style:
//   refused: CLIENT on MAPPING: deny 22@192.0.2.7
//   refused: CLIENT on MAPPING: no allow rule matches

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/kestrod/access/access_rules.h"
#include "app/kestrod/counting/counters.h"
#include "app/kestrod/output/line_sink.h"
#include "net/server/client_admission.h"

namespace kestro {

// Why the rules in force refuse a client of `localPort` (as the stack
// writes its address), in the log's words; nullopt when they admit it.
std::optional<std::string> RefusalOf(const AccessPolicy& policy, const std::string& clientIP,
                                     int localPort);

class AccessCheck : public ClientAdmission {
 public:
  // The port a client of the given text (as the stack writes it) came in
  // on, for a listener whose port the system picked; 0 when unknown.
  using BoundPort = std::function<int(const std::string& clientIP)>;

  // `mapping` as the connection log writes it ("PORT -> HOST:PORT"); `log`
  // null for no log. A `localPort` of 0 is the port the system picks at the
  // bind: `boundPort` then tells it, so that port rules match the port the
  // listener really has.
  AccessCheck(std::shared_ptr<const AccessPolicy> policy, int localPort,
              std::shared_ptr<MappingCounters> counters, std::shared_ptr<LineSink> log,
              std::string mapping, BoundPort boundPort = {})
      : policy_(std::move(policy)),
        localPort_(localPort),
        counters_(std::move(counters)),
        log_(std::move(log)),
        mapping_(std::move(mapping)),
        boundPort_(std::move(boundPort)) {}

  Admission Admit(const std::string& clientIP, int clientPort) override;

 private:
  const std::shared_ptr<const AccessPolicy> policy_;
  const int localPort_;
  const std::shared_ptr<MappingCounters> counters_;
  const std::shared_ptr<LineSink> log_;
  const std::string mapping_;
  const BoundPort boundPort_;
};

}  // namespace kestro
