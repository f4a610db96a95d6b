#include "net/conn/relay_loop.h"

#include <poll.h>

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
#include "net/stack/socket_descriptor.h"
#include "net/stack/sockets_ops.h"

namespace kestro {

namespace {

// One relayed connection. It lives on the frame of the thread that waits in
// Relay. That thread watches its sockets with the loop's epoll under
// `mutex`, and the loop thread serves it under `mutex` too, so the loop
// never finds it half watched; after `done` the loop never touches it.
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
  // it sees the end or the error; while it cannot read (its bytes wait for
  // the other side, or the relay is ending) the socket is watched
  // edge-triggered, since a level-triggered hang-up would be reported
  // without pause.
  bool hungUp[2] = {false, false};
  bool finished = false;

  RelayResult result;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;  // under mutex

  void CollectCounts() {
    result.fromLocal = flows[0].BytesRead();
    result.toRemote = flows[0].BytesWritten();
    result.fromRemote = flows[1].BytesRead();
    result.toLocal = flows[1].BytesWritten();
  }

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
    // Edge-triggered only while nothing is to be read from it: reads go on
    // while its hang-up, or the error behind it, is reported again.
    if (hungUp[s] && (Stopping() || flows[s].Waiting())) wanted |= EPOLLET;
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

  // Counts a session in and returns the epoll instance to watch its
  // sockets with; -1 when no loop can be started now (out of descriptors or
  // threads), with nothing counted. Every session counted in is counted out
  // by Finish, or by Leave.
  int Enter() {
    std::lock_guard lock(mutex_);
    if (!running_ && !Start()) return -1;
    sessions_.fetch_add(1, std::memory_order_relaxed);
    return epoll_;
  }
  // For a session that ended before its sockets were watched; the loop
  // notices at its next idle turn.
  void Leave() { sessions_.fetch_sub(1, std::memory_order_relaxed); }

  // Watches both sockets of `session`, whose mutex the caller holds. False
  // when the system refuses, with the failure in the session's result: the
  // loop is then handed the session to finish, as a socket of it may be
  // watched already, and an event of it on its way.
  bool Watch(Session& session, int epoll) {
    for (int s = 0; s < 2; ++s) {
      session.interest[s] = session.WantedInterest(s);
      epoll_event event{};
      event.events = session.interest[s];
      event.data.u64 = EntryOf(&session, s);
      if (sockops::EpollControl(epoll, EPOLL_CTL_ADD, session.fds[s], &event) != 0) {
        session.result.end = RelayResult::End::kFailed;
        session.result.failure = sockops::LastError();
        std::lock_guard lock(mutex_);
        handedOver_.push_back(&session);
        if (handedOver_.size() == 1) sockops::SignalEvent(wake_);
        return false;
      }
    }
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
        std::thread(&LoopThread::Run, this, epoll_, wake_).detach();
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

  void Run(int epoll, int wake) {
    std::vector<epoll_event> events(256);
    std::vector<Session*> finished;
    for (;;) {
      // Woken at least once in kIdleTime even with sessions counted in: a
      // session served to its end by its own thread leaves without a word.
      const int count =
          sockops::EpollWait(epoll, events.data(), static_cast<int>(events.size()), kIdleTimeMs);
      if (count == 0) {
        std::lock_guard lock(mutex_);
        // Sessions are counted in under the same lock: none can be on its
        // way to this epoll instance now.
        if (sessions_.load(std::memory_order_relaxed) == 0) {
          running_ = false;
          CloseDescriptors();
          return;  // touches nothing of this object any more
        }
        continue;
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
          TakeHandedOver(finished);
          continue;
        }
        auto* session = reinterpret_cast<Session*>(entry & ~std::uint64_t{1});
        const int side = static_cast<int>(entry & 1);
        std::lock_guard lock(session->mutex);
        if (session->finished) continue;  // finished earlier in this batch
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
      sessions_.fetch_sub(finished.size(), std::memory_order_relaxed);
      finished.clear();
    }
  }

  void TakeHandedOver(std::vector<Session*>& finished) {
    std::vector<Session*> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(handedOver_);
    }
    for (Session* session : taken) {
      std::lock_guard lock(session->mutex);
      if (session->finished) continue;
      session->finished = true;
      finished.push_back(session);
    }
  }

  void UpdateInterest(int epoll, Session& session) {
    for (int s = 0; s < 2; ++s) {
      const std::uint32_t wanted = session.WantedInterest(s);
      if (wanted == session.interest[s]) continue;
      session.interest[s] = wanted;
      epoll_event event{};
      event.events = wanted;
      event.data.u64 = EntryOf(&session, s);
      // Cannot fail for a watched socket that its owner keeps open.
      sockops::EpollControl(epoll, EPOLL_CTL_MOD, session.fds[s], &event);
    }
  }

  void Finish(int epoll, Session& session) {
    for (int fd : session.fds) {
      // A socket that was never watched is not there: nothing to undo.
      sockops::EpollControl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    }
    // Told under the lock: the waiter cannot return, and take the session
    // with it, before this thread is done with the session's lock.
    std::lock_guard lock(session.mutex);
    session.CollectCounts();
    session.done = true;
    session.changed.notify_one();
  }

  // Touched by the running thread only; one thread runs at a time.
  std::vector<char> scratch_ = std::vector<char>(kScratchSize);
  std::atomic<std::size_t> sessions_{0};  // counted in, not yet out
  std::mutex mutex_;
  bool running_ = false;              // under mutex_
  int epoll_ = -1;                    // under mutex_
  int wake_ = -1;                     // under mutex_
  std::vector<Session*> handedOver_;  // under mutex_
};

// A connection's first exchanges are served by its own thread, which has
// just made it and would otherwise only hand it over and wait: a short
// connection (a request, its reply, the end) then costs no hand-over, no
// epoll registration and no wake-up of another thread. A connection that
// goes quiet for a moment, keeps going past a few turns, or moves bulk data
// goes to the loop, where it costs no thread's time while it waits.
constexpr int kInPlaceTurns = 8;
constexpr int kInPlaceQuietMs = 10;
// Small enough to sit in stack pages the connect step has touched anyway, so
// that a held connection's thread keeps no more memory than before.
constexpr std::size_t kInPlaceScratch = 1024;

// True once the relay is over.
bool ServeInPlace(Session& session) {
  char scratch[kInPlaceScratch];
  if (session.Serve({})) return true;  // early bytes first
  for (int turn = 0; turn < kInPlaceTurns; ++turn) {
    pollfd fds[2];
    for (int s = 0; s < 2; ++s) {
      const std::uint32_t wanted = session.WantedInterest(s);
      // A hung-up socket that cannot be read now would be reported without
      // pause: the loop watches it edge-triggered.
      if ((wanted & EPOLLET) != 0) return false;
      fds[s] = {session.fds[s], static_cast<short>(wanted & (EPOLLIN | EPOLLOUT | EPOLLRDHUP)), 0};
    }
    if (sockops::Poll(fds, 2, kInPlaceQuietMs) <= 0) return false;  // quiet: the loop waits
    for (int s = 0; s < 2; ++s) {
      const short got = fds[s].revents;
      if ((got & (POLLIN | POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
        session.readable[s] = true;
      }
      if ((got & (POLLHUP | POLLERR | POLLNVAL)) != 0) session.hungUp[s] = true;
    }
    if (session.Serve(std::span<char>(scratch, sizeof scratch))) return true;
    if (session.flows[0].LastReadFull() || session.flows[1].LastReadFull()) return false;
  }
  return false;
}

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

bool RelayLoop::Relay(TIdStack& stack, const SocketDescriptor& local,
                      const SocketDescriptor& remote, std::string_view localEarly,
                      std::string_view remoteEarly, RelayResult& result) {
  const int localFd = local.Fd();
  const int remoteFd = remote.Fd();
  static std::atomic<unsigned> next{0};
  std::vector<std::unique_ptr<LoopThread>>& loops = Loops();
  LoopThread& loop = *loops[next.fetch_add(1, std::memory_order_relaxed) % loops.size()];
  Session session(stack, localFd, remoteFd, localEarly, remoteEarly);
  if (local.SetNonBlocking(true) != 0 || remote.SetNonBlocking(true) != 0) {
    result = RelayResult{};
    result.failure = sockops::LastError();
    return true;
  }
  // The loop is secured first: bytes the first turns leave waiting cannot
  // go back to a caller that relays by itself.
  const int epoll = loop.Enter();
  if (epoll < 0) {
    local.SetNonBlocking(false);
    remote.SetNonBlocking(false);
    return false;
  }
  if (ServeInPlace(session)) {
    loop.Leave();
    session.CollectCounts();
    result = session.result;
    return true;
  }
  std::unique_lock lock(session.mutex);
  loop.Watch(session, epoll);
  session.changed.wait(lock, [&] { return session.done; });
  result = session.result;
  return true;
}

}  // namespace kestro
