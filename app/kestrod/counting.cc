#include "app/kestrod/counting.h"

#include <unordered_set>

#include "app/kestrod/event_chain.h"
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

  void Accepted(const TIdPeerThread& thread) EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      counted_.insert(&thread);
    }
    counters_->Accepted();
  }

  void Ended(const TIdPeerThread& thread) EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      // A connection whose accept was not counted here ends uncounted, or
      // the open count would drift below the truth.
      if (counted_.erase(&thread) == 0) return;
    }
    // No record: the connection ended before its connect step made one,
    // so nothing was relayed and nothing was connected.
    const auto* record = dynamic_cast<const TIdMappedPortTCPData*>(thread.Attachment.get());
    if (record == nullptr) {
      counters_->Ended(0, 0);
      return;
    }
    if (!record->ConnectFailure.empty()) {
      counters_->ConnectFailed(ConnectFailureOf(record->ConnectError));
    }
    counters_->Ended(record->FromClient, record->ToClient);
  }

 private:
  const std::shared_ptr<MappingCounters> counters_;
  Mutex mutex_;
  // The peer threads whose connection was counted as accepted and has not
  // ended yet. A peer thread serves one connection at a time, and its
  // OnConnect and OnDisconnect run on it.
  std::unordered_set<const TIdPeerThread*> counted_ GUARDED_BY(mutex_);
};

}  // namespace

void AttachCounters(TIdMappedPortTCP& mapper, std::shared_ptr<MappingCounters> counters) {
  auto count = std::make_shared<MapperCount>(std::move(counters));
  AddHandler(mapper.OnConnect, [count](TIdPeerThread& thread) { count->Accepted(thread); });
  AddHandler(mapper.OnDisconnect, [count](TIdPeerThread& thread) { count->Ended(thread); });
}

}  // namespace kestro
