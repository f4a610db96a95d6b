#include "net/conn/relay_loop_thread.h"

#include <span>
#include <system_error>
#include <thread>

#include "net/conn/relay_pipe.h"
#include "platform/fault_hook.h"

namespace kestro {

// A job while the loop holds it. It is the loop's from the moment it is
// handed in: the set's entries name it (the system hands their address
// back with each event), and Finish, the one place where it goes, takes it
// back into a unique_ptr. The handing thread holds `mutex` while it adds
// the sockets, so no event is served before the job is fully watched.
struct RelayLoopThread::Watch {
  enum class Stage {
    kWatched,  // its events are served
    kRefused,  // a socket could not be watched: the loop only lets go
    kOver,     // served to its end
  };

  explicit Watch(std::unique_ptr<RelayJob> handed)
      : job(std::move(handed)), session(job->Session()) {}

  std::unique_ptr<RelayJob> job;
  RelaySession& session;
  std::array<Entry, 2> entries{Entry{this, RelaySide::kLocal}, Entry{this, RelaySide::kRemote}};
  RelaySession::Watches watched{};  // what each socket is watched for
  // Touched by the loop's thread only.
  bool bulk = false;                  // counted in bulk_
  RelayLoopThread* moveTo = nullptr;  // the loop it goes to, after the batch
  Mutex mutex;
  Stage stage GUARDED_BY(mutex) = Stage::kWatched;
};

std::unique_ptr<RelayJob> RelayLoopThread::Serve(std::unique_ptr<RelayJob> job) {
  Set* set = Enter();
  if (set == nullptr) return job;
  auto* watch = new Watch(std::move(job));  // the loop's from here on, see Watch
  MutexLock lock(watch->mutex);
  watch->watched = watch->session.WantedEvents();
  for (const Entry& entry : watch->entries) {
    const auto index = static_cast<std::size_t>(entry.side);
    if (set->Add(watch->session.Fd(entry.side), watch->watched[index].EpollEvents(),
                 watch->entries[index]) != 0) {
      // The system is out of room for watches (ENOSPC, ENOMEM). A socket
      // watched already may have an event on its way, so only the loop
      // may let go of the job: it is queued for that, and its events are
      // served no more.
      watch->stage = Watch::Stage::kRefused;
      MutexLock loopLock(mutex_);
      refused_.push_back(watch);
      set->Wake();
      break;
    }
  }
  return nullptr;
}

std::unique_ptr<LoopWork> RelayLoopThread::Serve(std::unique_ptr<LoopWork> work) {
  Set* set = Enter();
  if (set == nullptr) return work;
  bulk_.fetch_add(1, std::memory_order_relaxed);
  // The loop's from here on: the entry names it, and FinishWork, the one
  // place where it goes, takes both back.
  auto* entry = new Entry{nullptr, RelaySide::kLocal, work.get()};
  if (set->Add(work->Fd(), EPOLLIN, *entry) != 0) {
    // Never watched, so no event names it: it goes straight back.
    delete entry;
    bulk_.fetch_sub(1, std::memory_order_relaxed);
    jobs_.fetch_sub(1, std::memory_order_relaxed);
    return work;
  }
  work.release();  // see above
  return nullptr;
}

RelayLoopThread::Set* RelayLoopThread::Enter() {
  MutexLock lock(mutex_);
  if (!running_ && !Start()) return nullptr;
  // Counted in under the lock that the loop's idle end takes: the loop
  // cannot end, and close its set, while a job is on its way to it.
  jobs_.fetch_add(1, std::memory_order_relaxed);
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
  std::vector<Watch*> moving;
  std::vector<Entry*> workDone;
  for (;;) {
    const int count = set->Wait(events, kIdleTimeMs);
    if (count == 0) {
      if (!EndIfIdle()) continue;
      // The pipes the relays left in the pool go too; closed after the
      // loop's lock, which threads handing jobs need.
      RelayPipe::ReleaseIdle();
      return;  // touches nothing of this object any more
    }
    for (const Set::Event& event : std::span(events).first(static_cast<std::size_t>(count))) {
      if (event.entry == nullptr) {
        TakeRefused(finished);
        continue;
      }
      if (LoopWork* work = event.entry->work; work != nullptr) {
        if (work->Serve()) workDone.push_back(event.entry);
        continue;
      }
      switch (Served(*event.entry->watch, event, *set)) {
        case Turn::kGoesOn:
          break;
        case Turn::kOver:
          finished.push_back(event.entry->watch);
          break;
        case Turn::kMoves:
          moving.push_back(event.entry->watch);
          break;
      }
    }
    // Only after the batch: a later event of the same batch may name a
    // job, which is gone once it is given back or moved.
    for (Watch* watch : finished) Finish(watch, *set);
    jobs_.fetch_sub(finished.size(), std::memory_order_relaxed);
    finished.clear();
    for (Watch* watch : moving) Move(watch, *set);
    moving.clear();
    for (Entry* entry : workDone) FinishWork(entry, *set);
    workDone.clear();
  }
}

bool RelayLoopThread::EndIfIdle() {
  MutexLock lock(mutex_);
  // Jobs are counted in under this lock: none is on its way to the set.
  if (jobs_.load(std::memory_order_relaxed) != 0) return false;
  running_ = false;
  set_.reset();
  return true;
}

RelayLoopThread::Turn RelayLoopThread::Served(Watch& watch, const Set::Event& event, Set& set) {
  loopThread_.Check("RelayLoopThread::Served");
  MutexLock lock(watch.mutex);
  // Over, refused or moving, earlier in this batch: its own path takes it.
  if (watch.stage != Watch::Stage::kWatched || watch.moveTo != nullptr) return Turn::kGoesOn;
  watch.session.Reported(event.entry->side, event.events);
  if (watch.session.Serve(scratch_)) {
    watch.stage = Watch::Stage::kOver;
    return Turn::kOver;
  }
  UpdateInterest(watch, set);
  if (watch.bulk || !watch.session.MovingBulk()) return Turn::kGoesOn;
  watch.bulk = true;
  // A second bulk connection here, and a loop without any: it goes there.
  if (bulk_.fetch_add(1, std::memory_order_relaxed) == 0 || spread_ == nullptr) {
    return Turn::kGoesOn;
  }
  watch.moveTo = spread_(*this);
  return watch.moveTo != nullptr ? Turn::kMoves : Turn::kGoesOn;
}

void RelayLoopThread::Move(Watch* moving, Set& set) {
  loopThread_.Check("RelayLoopThread::Move");
  RelayLoopThread* target = nullptr;
  std::unique_ptr<RelayJob> job;
  {
    const std::unique_ptr<Watch> watch(moving);  // see Watch
    for (RelaySide side : kRelaySides) set.Remove(watch->session.Fd(side));
    target = watch->moveTo;
    job = std::move(watch->job);
  }
  bulk_.fetch_sub(1, std::memory_order_relaxed);
  // Counted in at the target before it is counted out here: this loop must
  // not end while its thread still hands the job on.
  std::unique_ptr<RelayJob> back = target->Serve(std::move(job));
  if (back) back = Serve(std::move(back));  // the target could not run: back here
  jobs_.fetch_sub(1, std::memory_order_relaxed);
  // Neither loop could take it (out of descriptors): served to its end
  // elsewhere, as a job the system would not watch.
  if (back) RelayJob::GiveBack(std::move(back), RelayJob::LetGo::kServeElsewhere);
}

void RelayLoopThread::TakeRefused(std::vector<Watch*>& finished) {
  loopThread_.Check("RelayLoopThread::TakeRefused");
  std::vector<Watch*> taken;
  {
    MutexLock lock(mutex_);
    taken.swap(refused_);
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
    // Cannot fail for a watched socket whose job keeps it open.
    set.Modify(watch.session.Fd(entry.side), wanted[index].EpollEvents(), watch.entries[index]);
  }
  watch.watched = wanted;
}

void RelayLoopThread::Finish(Watch* finished, Set& set) {
  loopThread_.Check("RelayLoopThread::Finish");
  const std::unique_ptr<Watch> watch(finished);  // see Watch
  // A socket that was never watched is not there: nothing to undo.
  for (RelaySide side : kRelaySides) set.Remove(watch->session.Fd(side));
  if (watch->bulk) bulk_.fetch_sub(1, std::memory_order_relaxed);
  RelayJob::LetGo how = RelayJob::LetGo::kOver;
  {
    // A refused job may still be in its handing thread's hands.
    MutexLock lock(watch->mutex);
    if (watch->stage == Watch::Stage::kRefused) how = RelayJob::LetGo::kServeElsewhere;
  }
  RelayJob::GiveBack(std::move(watch->job), how);
}

void RelayLoopThread::FinishWork(Entry* entry, Set& set) {
  loopThread_.Check("RelayLoopThread::FinishWork");
  std::unique_ptr<LoopWork> work(entry->work);  // see Serve
  delete entry;
  set.Remove(work->Fd());
  bulk_.fetch_sub(1, std::memory_order_relaxed);
  jobs_.fetch_sub(1, std::memory_order_relaxed);
  LoopWork::GiveBack(std::move(work));
}

}  // namespace kestro
