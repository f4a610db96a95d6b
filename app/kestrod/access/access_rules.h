#pragma once
// The access rules in force, from the command line and the access file
// together, and the one decision they make about a client: a deny rule that
// matches refuses; where allow rules cover a port, a client of that port
// must match one of them; every other client is admitted.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/kestrod/access/access_rule.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace kestro {

class AccessRules {
 public:
  void Add(AccessRule rule) { rules_.push_back(std::move(rule)); }
  void Add(const AccessRules& more) {
    rules_.insert(rules_.end(), more.rules_.begin(), more.rules_.end());
  }
  bool Empty() const { return rules_.empty(); }
  std::size_t Size() const { return rules_.size(); }

  struct Refusal {
    // The deny rule that matched; null when the client matched none of the
    // allow rules that cover the port.
    const AccessRule* rule = nullptr;
    std::string Why() const;
  };
  // nullopt when `client` may connect to `localPort`.
  std::optional<Refusal> Check(const ClientAddress& client, int localPort) const;

 private:
  std::vector<AccessRule> rules_;
};

// The rules new connections are checked against. A reload puts new rules in
// place; a check in progress keeps the rules it started with.
class AccessPolicy {
 public:
  void Set(std::shared_ptr<const AccessRules> rules) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    rules_ = std::move(rules);
  }
  std::shared_ptr<const AccessRules> Rules() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return rules_;
  }

 private:
  mutable Mutex mutex_;
  std::shared_ptr<const AccessRules> rules_ GUARDED_BY(mutex_) =
      std::make_shared<const AccessRules>();
};

}  // namespace kestro
