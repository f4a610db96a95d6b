#include "net/conn/relay_loop_thread.h"

#include <span>
#include <system_error>
#include <thread>

#include "net/conn/relay_pipe.h"
#include "platform/fault_hook.h"

namespace kestro {

// A session while the loop may touch it, on the frame of the thread that
// handed it. Both threads touch the session only under `mutex`.
struct RelayLoopThread::Watch {
  enum class Stage {
    kWatched,    // its events are served
    kRefused,    // a socket could not be watched: the loop only lets go
    kOver,       // served to its end
    kServeHere,  // let go unfinished, after kRefused
  };

  explicit Watch(RelaySession& relay) : session(relay) {}

  RelaySession& session;
  std::array<Entry, 2> entries{Entry{this, RelaySide::kLocal}, Entry{this, RelaySide::kRemote}};
  RelaySession::Watches watched{0, 0};  // the events each socket is watched for
  Mutex mutex;
  CondVar changed;
  Stage stage GUARDED_BY(mutex) = Stage::kWatched;
};

RelayLoopThread::Outcome RelayLoopThread::Serve(RelaySession& session) {
  Set* set = Enter();
  if (set == nullptr) return Outcome::kServeHere;
  Watch watch(session);
  MutexLock lock(watch.mutex);
  watch.watched = session.WantedEvents();
  for (const Entry& entry : watch.entries) {
    const auto index = static_cast<std::size_t>(entry.side);
    if (set->Add(session.Fd(entry.side), watch.watched[index], watch.entries[index]) != 0) {
      // The system is out of room for watches (ENOSPC, ENOMEM). A socket
      // watched already may have an event on its way, so only the loop
      // may let go of the session: it is queued for that, and its events
      // are served no more.
      watch.stage = Watch::Stage::kRefused;
      MutexLock loopLock(mutex_);
      handedBack_.push_back(&watch);
      set->Wake();
      break;
    }
  }
  watch.changed.Wait(watch.mutex, [&watch]() REQUIRES(watch.mutex) {
    return watch.stage == Watch::Stage::kOver || watch.stage == Watch::Stage::kServeHere;
  });
  return watch.stage == Watch::Stage::kOver ? Outcome::kOver : Outcome::kServeHere;
}

RelayLoopThread::Set* RelayLoopThread::Enter() {
  MutexLock lock(mutex_);
  if (!running_ && !Start()) return nullptr;
  // Counted in under the lock that the loop's idle end takes: the loop
  // cannot end, and close its set, while a session is on its way to it.
  sessions_.fetch_add(1, std::memory_order_relaxed);
  return set_.get();
}

bool RelayLoopThread::Start() {
  set_ = Set::Make(WakeMode::kOnce);
  if (!set_) return false;
  try {
    if (const int planned = KESTRO_FAULT_ERROR(ThreadCreate); planned != 0) {
      throw std::system_error(planned, std::generic_category());
    }
    std::thread(&RelayLoopThread::Run, this, set_.get()).detach();
  } catch (const std::system_error&) {
    set_.reset();  // no thread to be had: the caller relays by itself
    return false;
  }
  running_ = true;
  return true;
}

void RelayLoopThread::Run(Set* set) {
  loopThread_.Bind();
  std::array<Set::Event, Set::kMaxEvents> events;
  std::vector<Watch*> finished;
  for (;;) {
    const int count = set->Wait(events, kIdleTimeMs);
    if (count == 0) {
      if (!EndIfIdle()) continue;
      // The pipes the relays left in the pool go too; closed after the
      // loop's lock, which threads handing sessions need.
      RelayPipe::ReleaseIdle();
      return;  // touches nothing of this object any more
    }
    for (const Set::Event& event : std::span(events).first(static_cast<std::size_t>(count))) {
      if (event.entry == nullptr) {
        TakeHandedBack(finished);
      } else if (Served(*event.entry->watch, event, *set)) {
        finished.push_back(event.entry->watch);
      }
    }
    // Only after the batch: a later event of the same batch may name a
    // session, whose frame is gone once its thread has been told.
    for (Watch* watch : finished) Finish(*watch, *set);
    sessions_.fetch_sub(finished.size(), std::memory_order_relaxed);
    finished.clear();
  }
}

bool RelayLoopThread::EndIfIdle() {
  MutexLock lock(mutex_);
  // Sessions are counted in under this lock: none is on its way to the set.
  if (sessions_.load(std::memory_order_relaxed) != 0) return false;
  running_ = false;
  set_.reset();
  return true;
}

bool RelayLoopThread::Served(Watch& watch, const Set::Event& event, Set& set) {
  loopThread_.Check("RelayLoopThread::Served");
  MutexLock lock(watch.mutex);
  // Over, or refused, earlier in this batch: its own path finishes it.
  if (watch.stage != Watch::Stage::kWatched) return false;
  watch.session.Reported(event.entry->side, event.events);
  if (watch.session.Serve(scratch_)) {
    watch.stage = Watch::Stage::kOver;
    return true;
  }
  UpdateInterest(watch, set);
  return false;
}

void RelayLoopThread::TakeHandedBack(std::vector<Watch*>& finished) {
  loopThread_.Check("RelayLoopThread::TakeHandedBack");
  std::vector<Watch*> taken;
  {
    MutexLock lock(mutex_);
    taken.swap(handedBack_);
  }
  finished.insert(finished.end(), taken.begin(), taken.end());
}

void RelayLoopThread::UpdateInterest(Watch& watch, Set& set) {
  loopThread_.Check("RelayLoopThread::UpdateInterest");
  const RelaySession::Watches wanted = watch.session.WantedEvents();
  if (wanted == watch.watched) return;  // the common case
  for (const Entry& entry : watch.entries) {
    const auto index = static_cast<std::size_t>(entry.side);
    if (wanted[index] == watch.watched[index]) continue;
    // Cannot fail for a watched socket that its owner keeps open.
    set.Modify(watch.session.Fd(entry.side), wanted[index], watch.entries[index]);
  }
  watch.watched = wanted;
}

void RelayLoopThread::Finish(Watch& watch, Set& set) {
  loopThread_.Check("RelayLoopThread::Finish");
  // A socket that was never watched is not there: nothing to undo.
  for (RelaySide side : kRelaySides) set.Remove(watch.session.Fd(side));
  // Told under the lock: the waiter cannot return, and take the session
  // with it, before this thread is done with the lock.
  MutexLock lock(watch.mutex);
  if (watch.stage == Watch::Stage::kRefused) watch.stage = Watch::Stage::kServeHere;
  watch.changed.NotifyOne();
}

}  // namespace kestro
