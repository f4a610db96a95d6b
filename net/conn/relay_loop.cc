#include "net/conn/relay_loop.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "net/conn/relay_flow.h"
#include "net/stack/sockets_ops.h"

namespace kestro {

namespace {

// One relayed connection. It lives on the frame of the thread that waits in
// Relay; from its hand-over until `done` it is touched by its loop thread
// only.
struct Session {
  Session(TIdStack& stack, int local, int remote, std::string_view localEarly,
          std::string_view remoteEarly)
      : fds{local, remote},
        flows{RelayFlow(stack, local, remote, localEarly),
              RelayFlow(stack, remote, local, remoteEarly)} {}

  // Side 0 is the local socket, side 1 the remote one; flows[s] reads side
  // s and writes the other.
  int fds[2];
  RelayFlow flows[2];
  std::uint32_t interest[2] = {0, 0};
  bool readable[2] = {false, false};
  // The socket has hung up or failed. Its flow reads on at every turn until
  // it sees the end or the error, and the socket is watched edge-triggered,
  // since a level-triggered hang-up would be reported without pause while
  // its flow waits for the other side.
  bool hungUp[2] = {false, false};
  bool finished = false;

  RelayResult result;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;  // under mutex

  // Once a side has ended or failed nothing more is read; what was read
  // before still goes out, as far as its receiver takes it.
  bool Stopping() const {
    return flows[0].Ended() || flows[1].Ended() || flows[0].Failure() != 0 ||
           flows[1].Failure() != 0;
  }
  static bool Done(const RelayFlow& flow) { return flow.Failure() != 0 || !flow.Waiting(); }

  // What side `s` is watched for: its data while its flow has nothing
  // waiting and the relay goes on, and room for what waits for it.
  std::uint32_t WantedInterest(int s) const {
    std::uint32_t wanted = 0;
    if (!Stopping() && !flows[s].Waiting()) wanted |= EPOLLIN | EPOLLRDHUP;
    if (!Done(flows[1 - s])) wanted |= EPOLLOUT;
    if (hungUp[s]) wanted |= EPOLLET;
    return wanted;
  }

  // Moves bytes both ways; true once the relay is over.
  bool Serve(std::span<char> scratch) {
    for (int s = 0; s < 2; ++s) {
      flows[s].Move(!Stopping() && (readable[s] || hungUp[s]), scratch);
      readable[s] = false;
    }
    if (!Stopping() || !Done(flows[0]) || !Done(flows[1])) return false;
    if (flows[0].Failure() != 0 || flows[1].Failure() != 0) {
      result.end = RelayResult::End::kFailed;
      result.failure = flows[0].Failure() != 0 ? flows[0].Failure() : flows[1].Failure();
    } else {
      result.end = flows[0].Ended() ? RelayResult::End::kLocal : RelayResult::End::kRemote;
    }
    return true;
  }
};

// The data of a socket's epoll entry: its session, with the side in the
// lowest bit (a Session is aligned to more than 2). Zero is the wake-up.
std::uint64_t EntryOf(Session* session, int side) {
  return reinterpret_cast<std::uintptr_t>(session) | static_cast<std::uintptr_t>(side);
}

// One loop: a thread with its epoll instance, started by the first
// connection handed to it and ended, with its descriptors, once it has
// served none for kIdleTime, so that an idle program holds no thread and no
// descriptor for relaying.
class LoopThread {
 public:
  // Bytes of the scratch area that every copying read lands in.
  static constexpr std::size_t kScratchSize = 32 * 1024;
  static constexpr int kIdleTimeMs = 1000;

  // False, with nothing handed over, when no loop can be started now (out
  // of descriptors or threads).
  bool Submit(Session* session) {
    std::lock_guard lock(mutex_);
    if (!running_ && !Start()) return false;
    submitted_.push_back(session);
    // One wake-up serves every session handed over before the loop looks.
    if (submitted_.size() == 1) sockops::SignalEvent(wake_);
    return true;
  }

 private:
  // With mutex_ held.
  bool Start() {
    epoll_ = sockops::EpollCreate();
    wake_ = sockops::MakeEventCounter();
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;
    if (epoll_ >= 0 && wake_ >= 0 &&
        sockops::EpollControl(epoll_, EPOLL_CTL_ADD, wake_, &event) == 0) {
      try {
        std::thread(&LoopThread::Run, this).detach();
        running_ = true;
        return true;
      } catch (const std::system_error&) {
        // No thread to be had: the connection relays by itself.
      }
    }
    CloseDescriptors();
    return false;
  }

  // With mutex_ held.
  void CloseDescriptors() {
    for (int* fd : {&epoll_, &wake_}) {
      if (*fd >= 0) sockops::CloseQuietly(*fd);
      *fd = -1;
    }
  }

  void Run() {
    int epoll = -1;
    int wake = -1;
    {
      std::lock_guard lock(mutex_);
      epoll = epoll_;
      wake = wake_;
    }
    std::vector<epoll_event> events(256);
    std::vector<Session*> finished;
    std::size_t sessions = 0;
    for (;;) {
      const int count = sockops::EpollWait(epoll, events.data(), static_cast<int>(events.size()),
                                           sessions == 0 ? kIdleTimeMs : -1);
      if (count == 0 && sessions == 0) {
        std::lock_guard lock(mutex_);
        if (submitted_.empty()) {
          running_ = false;
          CloseDescriptors();
          return;  // touches nothing of this object any more
        }
        continue;  // handed over meanwhile: its wake-up is on its way
      }
      if (count < 0) {
        // Only a broken epoll descriptor fails a wait; nothing here can
        // mend it, and returning would strand every connection.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      for (int i = 0; i < count; ++i) {
        const std::uint64_t entry = events[static_cast<std::size_t>(i)].data.u64;
        if (entry == 0) {
          sockops::DrainEvent(wake);
          sessions += TakeSubmitted(epoll, finished);
          continue;
        }
        auto* session = reinterpret_cast<Session*>(entry & ~std::uint64_t{1});
        const int side = static_cast<int>(entry & 1);
        if (session->finished) continue;  // its other socket finished it in this batch
        const std::uint32_t got = events[static_cast<std::size_t>(i)].events;
        if ((got & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
          session->readable[side] = true;
        }
        if ((got & (EPOLLHUP | EPOLLERR)) != 0) session->hungUp[side] = true;
        if (session->Serve(scratch_)) {
          session->finished = true;
          finished.push_back(session);
        } else {
          UpdateInterest(epoll, *session);
        }
      }
      // Only after the batch: a later event of the same batch may name a
      // session, whose frame is gone once its thread has been told.
      for (Session* session : finished) Finish(epoll, *session);
      sessions -= finished.size();
      finished.clear();
    }
  }

  // Watches the sessions handed over; returns how many were taken.
  std::size_t TakeSubmitted(int epoll, std::vector<Session*>& finished) {
    std::vector<Session*> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(submitted_);
    }
    for (Session* session : taken) {
      // Early bytes may wait for a side: written first. What the sockets
      // hold already is reported as soon as they are watched.
      if (session->Serve(scratch_)) {
        session->finished = true;
        finished.push_back(session);
        continue;
      }
      for (int s = 0; s < 2; ++s) {
        session->interest[s] = session->WantedInterest(s);
        epoll_event event{};
        event.events = session->interest[s];
        event.data.u64 = EntryOf(session, s);
        if (sockops::EpollControl(epoll, EPOLL_CTL_ADD, session->fds[s], &event) != 0) {
          session->result.end = RelayResult::End::kFailed;
          session->result.failure = sockops::LastError();
          session->finished = true;
          finished.push_back(session);
          break;
        }
      }
    }
    return taken.size();
  }

  void UpdateInterest(int epoll, Session& session) {
    for (int s = 0; s < 2; ++s) {
      const std::uint32_t wanted = session.WantedInterest(s);
      if (wanted == session.interest[s]) continue;
      session.interest[s] = wanted;
      epoll_event event{};
      event.events = wanted;
      event.data.u64 = EntryOf(&session, s);
      // Cannot fail for a registered socket that its owner keeps open.
      sockops::EpollControl(epoll, EPOLL_CTL_MOD, session.fds[s], &event);
    }
  }

  void Finish(int epoll, Session& session) {
    for (int fd : session.fds) {
      // A socket whose registration failed is not there: nothing to undo.
      sockops::EpollControl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    }
    RelayResult& result = session.result;
    result.fromLocal = session.flows[0].BytesRead();
    result.toRemote = session.flows[0].BytesWritten();
    result.fromRemote = session.flows[1].BytesRead();
    result.toLocal = session.flows[1].BytesWritten();
    // Told under the lock: the waiter cannot return, and take the session
    // with it, before this thread is done with the session's lock.
    std::lock_guard lock(session.mutex);
    session.done = true;
    session.changed.notify_one();
  }

  // Touched by the running thread only; one thread runs at a time.
  std::vector<char> scratch_ = std::vector<char>(kScratchSize);
  std::mutex mutex_;
  bool running_ = false;             // under mutex_
  int epoll_ = -1;                   // under mutex_
  int wake_ = -1;                    // under mutex_
  std::vector<Session*> submitted_;  // under mutex_
};

// Never destroyed: connections may be relayed while the program ends.
std::vector<std::unique_ptr<LoopThread>>& Loops() {
  static auto* loops = [] {
    auto* made = new std::vector<std::unique_ptr<LoopThread>>;
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) made->push_back(std::make_unique<LoopThread>());

    return made;
  }();
  return *loops;
}

}  // namespace

bool RelayLoop::Relay(TIdStack& stack, int localFd, int remoteFd, std::string_view localEarly,
                      std::string_view remoteEarly, RelayResult& result) {
  static std::atomic<unsigned> next{0};
  std::vector<std::unique_ptr<LoopThread>>& loops = Loops();
  LoopThread& loop = *loops[next.fetch_add(1, std::memory_order_relaxed) % loops.size()];
  Session session(stack, localFd, remoteFd, localEarly, remoteEarly);
  if (sockops::SetNonBlocking(localFd) != 0 || sockops::SetNonBlocking(remoteFd) != 0) {
    result = RelayResult{};
    result.failure = sockops::LastError();
    return true;
  }
  if (!loop.Submit(&session)) {
    sockops::SetBlocking(localFd);
    sockops::SetBlocking(remoteFd);
    return false;
  }
  std::unique_lock lock(session.mutex);
  session.changed.wait(lock, [&] { return session.done; });
  result = session.result;
  return true;
}

}  // namespace kestro
