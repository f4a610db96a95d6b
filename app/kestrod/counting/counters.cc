#include "app/kestrod/counting/counters.h"

#include "net/stack/error_numbers.h"

namespace kestro {

namespace {

void Add(std::atomic<std::int64_t>& counter, std::int64_t amount) {
  counter.fetch_add(amount, std::memory_order_relaxed);
}

}  // namespace

ConnectFailure ConnectFailureOf(int errorNumber) {
  switch (errorNumber) {
    case kErrConnRefused:
      return ConnectFailure::kRefused;
    case kErrNetUnreach:
    case kErrHostUnreach:
      return ConnectFailure::kUnreachable;
    case kErrTimedOut:
      return ConnectFailure::kTimedOut;
    default:
      return ConnectFailure::kOther;
  }
}

void MappingCounters::Accepted() {
  Add(open_, 1);
  Add(accepted_, 1);
  Add(program_->accepted_, 1);
}

void MappingCounters::Ended(std::int64_t fromClient, std::int64_t toClient) {
  Add(open_, -1);
  Add(fromClients_, fromClient);
  Add(toClients_, toClient);
}

void MappingCounters::Refused() {
  Add(refused_, 1);
  Add(program_->refused_, 1);
}

void MappingCounters::Dropped() {
  Add(dropped_, 1);
}

void MappingCounters::ConnectFailed(ConnectFailure why) {
  Add(connectFailures_[static_cast<std::size_t>(why)], 1);
}

std::shared_ptr<MappingCounters> ProgramCounters::AddMapping(
    const std::shared_ptr<ProgramCounters>& self, MappingName name) {
  auto counters = std::make_shared<MappingCounters>(std::move(name), self);
  MutexLock lock(self->mutex_);
  self->mappings_.push_back(counters);
  return counters;
}

std::vector<std::shared_ptr<MappingCounters>> ProgramCounters::Mappings() const {
  std::vector<std::shared_ptr<MappingCounters>> alive;
  MutexLock lock(mutex_);
  std::erase_if(mappings_, [&alive](const std::weak_ptr<MappingCounters>& entry) {
    std::shared_ptr<MappingCounters> counters = entry.lock();
    if (!counters) return true;
    alive.push_back(std::move(counters));
    return false;
  });
  return alive;
}

void ProgramCounters::AddDatagramMapping(MappingName name,
                                         const std::shared_ptr<const DatagramCounters>& counters) {
  MutexLock lock(mutex_);
  datagramMappings_.push_back({std::move(name), counters});
}

std::vector<DatagramMappingCounters> ProgramCounters::DatagramMappings() const {
  std::vector<DatagramMappingCounters> alive;
  MutexLock lock(mutex_);
  std::erase_if(datagramMappings_, [&alive](const ListedDatagramMapping& entry) {
    std::shared_ptr<const DatagramCounters> counters = entry.counters.lock();
    if (!counters) return true;
    alive.push_back({entry.name, std::move(counters)});
    return false;
  });
  return alive;
}

std::int64_t ProgramCounters::UdpSessionsOpen() const {
  std::int64_t open = 0;
  for (const auto& mapping : DatagramMappings()) open += mapping.counters->Open();
  return open;
}

void ProgramCounters::Applied(int active, int failed) {
  active_.store(active, std::memory_order_relaxed);
  failed_.store(failed, std::memory_order_relaxed);
}

std::int64_t ProgramCounters::Open() const {
  std::int64_t open = 0;
  for (const auto& mapping : Mappings()) open += mapping->Open();
  return open;
}

}  // namespace kestro
