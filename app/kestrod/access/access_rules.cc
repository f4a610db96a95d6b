/*
 * Decides about a client in one pass over the rules: the first matching deny ends it, while a
 * matching allow is only remembered, because a deny further down still wins.
 */
#include "app/kestrod/access/access_rules.h"

namespace kestro {

std::string AccessRules::Refusal::Why() const {
  return rule != nullptr ? rule->Text() : "no allow rule matches";
}

std::optional<AccessRules::Refusal> AccessRules::Check(const ClientAddress& client,
                                                       int localPort) const {
  bool allowRules = false;
  bool allowed = false;
  for (const AccessRule& rule : rules_) {
    if (!rule.CoversPort(localPort)) continue;
    if (rule.Verdict() == AccessVerdict::kDeny) {
      // The refusal points into `rules_`, so it must not outlive this object or a later Add.
      if (rule.Matches(client)) return Refusal{&rule};
    } else {
      allowRules = true;
      allowed = allowed || rule.Matches(client);
    }
  }
  if (allowRules && !allowed) return Refusal{};
  return std::nullopt;
}

}  // namespace kestro
