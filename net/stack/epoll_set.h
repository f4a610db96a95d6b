#pragma once
// EpollSet<Entry>: one epoll instance and its wake-up counter, the one place
// where a thread of this program waits on many descriptors at once. Each
// watched descriptor has one Entry object, whose address the system hands
// back with its events; the set never owns an entry, and an entry must
// outlive its descriptor's place in the set.
//
// epoll_ctl is called in one place (Control), an interrupted wait is
// restarted, and a wait that breaks (only a broken epoll descriptor can)
// pauses briefly and reports nothing, so that no caller spins on it and
// every caller's own time-out still runs.
//
// Thread safe: any thread may add, change, remove, wake and wait; several
// threads may wait at once.

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "net/stack/sockets_ops.h"

namespace kestro {

// The one answer to a wait that broke (see above), for every waiting loop
// of the program: a pause, after which the caller goes on as after a wait
// that found nothing.
void PauseAfterBrokenWait();

// What a Wake does for the waits after it.
enum class WakeMode {
  kOnce,     // wakes one wait, which clears it
  kForGood,  // stays set: every wait from then on returns at once
};

template <typename Entry>
class EpollSet {
 public:
  // One ready descriptor's entry and its events; a null entry is the
  // wake-up.
  struct Event {
    Entry* entry = nullptr;
    std::uint32_t events = 0;
  };
  // The most events one wait reports.
  static constexpr std::size_t kMaxEvents = 256;

  // Null when the system refuses the descriptors, with the error number in
  // sockops::LastError.
  static std::unique_ptr<EpollSet> Make(WakeMode mode) {
    const int epoll = sockops::EpollCreate();
    if (epoll < 0) return nullptr;
    const int wake = sockops::MakeEventCounter();
    if (wake < 0) {
      sockops::CloseQuietly(epoll);
      return nullptr;
    }
    std::unique_ptr<EpollSet> set(new EpollSet(epoll, wake, mode));
    if (set->Control(EPOLL_CTL_ADD, wake, EPOLLIN, nullptr) != 0) return nullptr;
    return set;
  }

  ~EpollSet() {
    sockops::CloseQuietly(epoll_);
    sockops::CloseQuietly(wake_);
  }
  EpollSet(const EpollSet&) = delete;
  EpollSet& operator=(const EpollSet&) = delete;

  // 0, or -1 with the error number in sockops::LastError.
  int Add(int fd, std::uint32_t events, Entry& entry) {
    return Control(EPOLL_CTL_ADD, fd, events, &entry);
  }
  int Modify(int fd, std::uint32_t events, Entry& entry) {
    return Control(EPOLL_CTL_MOD, fd, events, &entry);
  }
  // A descriptor that is not in the set is no failure: nothing to undo.
  void Remove(int fd) { Control(EPOLL_CTL_DEL, fd, 0, nullptr); }

  void Wake() { sockops::SignalEvent(wake_); }

  // The set's own descriptor, which reports input while any watched
  // descriptor is ready: a set can be watched by another set.
  int Descriptor() const { return epoll_; }

  // Waits up to `timeoutMs` (-1: no limit) and fills `into` with what is
  // ready; returns how many entries it filled, 0 after the time-out.
  int Wait(std::span<Event> into, int timeoutMs) {
    std::array<epoll_event, kMaxEvents> raw;
    const int size = static_cast<int>(std::min(into.size(), raw.size()));
    const int count = sockops::EpollWait(epoll_, raw.data(), size, timeoutMs);
    if (count < 0) {
      PauseAfterBrokenWait();
      return 0;
    }
    for (int i = 0; i < count; ++i) {
      const epoll_event& got = raw[static_cast<std::size_t>(i)];
      auto* entry = static_cast<Entry*>(got.data.ptr);
      if (entry == nullptr && mode_ == WakeMode::kOnce) sockops::DrainEvent(wake_);
      into[static_cast<std::size_t>(i)] = Event{entry, got.events};
    }
    return count;
  }

 private:
  EpollSet(int epoll, int wake, WakeMode mode) : epoll_(epoll), wake_(wake), mode_(mode) {}

  int Control(int operation, int fd, std::uint32_t events, Entry* entry) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = entry;
    return sockops::EpollControl(epoll_, operation, fd,
                                 operation == EPOLL_CTL_DEL ? nullptr : &event);
  }

  const int epoll_;
  const int wake_;  // an event counter, watched with a null entry
  const WakeMode mode_;
};

}  // namespace kestro
