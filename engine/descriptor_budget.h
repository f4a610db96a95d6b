#pragma once
// Every listening mapping holds descriptors (a listening socket per family,
// its accept point's epoll and wake-up counter), and every connection it
// relays takes two to six more. A table with more mappings than the
// descriptor limit allows would take them all: the mappings would listen
// and then drop every client, and nothing else (a reload reading its file,
// the metrics) could open anything. So mappings start only while a reserve
// stays free for their connections: a quarter of the limit, at least 64.
//
// The count of open descriptors is taken once when the budget is made and
// again, once, when the estimate first runs short; in between each started
// mapping counts as kPerMapping.

#include <string>

namespace kestro {

class DescriptorBudget {
 public:
  static constexpr long kPerMapping = 4;
  static constexpr long kLeastReserve = 64;

  // Counts what is open now against the soft limit. Where either cannot
  // be told, every mapping may start.
  DescriptorBudget();
  // With given figures, for the tests; `open` counted again by `recount`.
  DescriptorBudget(long limit, long (*recount)());

  // Whether one more mapping leaves the reserve free; it is counted when
  // so.
  bool Take();
  // Why Take refused: "N of the limit of M descriptors are open, and R
  // are kept for connections".
  std::string Shortage() const;

 private:
  long limit_ = -1;
  long reserve_ = 0;
  long open_ = 0;
  bool recounted_ = false;
  long (*recount_)() = nullptr;
};

// The descriptors this process has open; -1 when that cannot be told.
long OpenDescriptorCount();

}  // namespace kestro
