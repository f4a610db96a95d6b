#include "app/kestrod/access/access_check.h"

#include "app/kestrod/output/refusal_line.h"

namespace kestro {

std::optional<std::string> RefusalOf(const AccessPolicy& policy, const std::string& clientIP,
                                     int localPort) {
  const std::shared_ptr<const AccessRules> rules = policy.Rules();
  if (rules->Empty()) return std::nullopt;
  const auto client = ParseClientAddress(clientIP);
  // The stack always reports a numeric address; were it ever something
  // else, no rule could be checked, and rules exist to keep clients out.
  if (!client) return "an address no rule can check";
  const std::optional<AccessRules::Refusal> refusal = rules->Check(*client, localPort);
  if (!refusal) return std::nullopt;
  return refusal->Why();
}

Admission AccessCheck::Admit(const std::string& clientIP, int clientPort) {
  const int port = localPort_ == 0 && boundPort_ ? boundPort_(clientIP) : localPort_;
  const std::optional<std::string> why = RefusalOf(*policy_, clientIP, port);
  if (!why) return Admission::kAdmit;
  counters_->Refused();
  if (log_) {
    log_->Write(Stream::kErr, RefusalLine(clientIP, clientPort, mapping_, *why));
  }
  return Admission::kRefuse;
}

}  // namespace kestro
