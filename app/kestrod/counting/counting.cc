#include "app/kestrod/counting/counting.h"

#include <unordered_set>

#include "app/kestrod/output/event_chain.h"
#include "engine/mapped_port.h"
#include "engine/mapped_port_data.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace kestro {

namespace {

// The counting of one mapper, held by its handlers.
class MapperCount {
 public:
  explicit MapperCount(std::shared_ptr<MappingCounters> counters)
      : counters_(std::move(counters)) {}

  void Accepted(const ServedConnection& connection) EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      counted_.insert(&connection);
    }
    counters_->Accepted();
  }

  void Ended(const ServedConnection& connection) EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      // A connection whose accept was not counted here ends uncounted, or
      // the open count would drift below the truth.
      if (counted_.erase(&connection) == 0) return;
    }
    // No record: the connection ended before its connect step made one,
    // so nothing was relayed and nothing was connected.
    const TIdMappedPortTCPData* record = MappedRecordOf(connection);
    if (record == nullptr) {
      counters_->Ended(0, 0);
      return;
    }
    if (!record->ConnectFailure.empty()) {
      counters_->ConnectFailed(ConnectFailureOf(record->ConnectError));
    }
    counters_->Ended(record->FromClient, record->ToClient);
  }

  void Dropped() { counters_->Dropped(); }
  void Refused() { counters_->Refused(); }

 private:
  const std::shared_ptr<MappingCounters> counters_;
  Mutex mutex_;
  // The connections counted as accepted that have not ended yet.
  std::unordered_set<const ServedConnection*> counted_ GUARDED_BY(mutex_);
};

}  // namespace

void AttachCounters(TIdMappedPortTCP& mapper, std::shared_ptr<MappingCounters> counters) {
  auto count = std::make_shared<MapperCount>(std::move(counters));
  AddHandler(mapper.OnConnect, TIdServerThreadEvent([count](ServedConnection& connection) {
               count->Accepted(connection);
             }));
  AddHandler(mapper.OnLoop, std::function<void(const std::string&, int)>(
                                [count](const std::string&, int) { count->Refused(); }));
  AddHandler(mapper.OnDropped, std::function<void(const std::string&, int)>(
                                   [count](const std::string&, int) { count->Dropped(); }));
  AddHandler(mapper.OnDisconnect, TIdServerThreadEvent([count](ServedConnection& connection) {
               count->Ended(connection);
             }));
}

}  // namespace kestro
