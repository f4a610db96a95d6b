#include "app/kestrod/access/access_check.h"

#include "net/stack/endpoint_text.h"

namespace kestro {

Admission AccessCheck::Admit(const std::string& clientIP, int clientPort) {
  const std::shared_ptr<const AccessRules> rules = policy_->Rules();
  if (rules->Empty()) return Admission::kAdmit;
  std::optional<AccessRules::Refusal> refusal;
  std::string why;
  if (const auto client = ParseClientAddress(clientIP)) {
    const int port = localPort_ == 0 && boundPort_ ? boundPort_(clientIP) : localPort_;
    refusal = rules->Check(*client, port);
    if (!refusal) return Admission::kAdmit;
    why = refusal->Why();
  } else {
    // The stack always reports a numeric address; were it ever something
    // else, no rule could be checked, and rules exist to keep clients out.
    why = "an address no rule can check";
  }
  counters_->Refused();
  if (log_) {
    log_->Write(Stream::kErr,
                "refused: " + EndpointText(clientIP, clientPort) + " on " + mapping_ + ": " + why);
  }
  return Admission::kRefuse;
}

}  // namespace kestro
