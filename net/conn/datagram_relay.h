#pragma once
// DatagramRelay: the UDP side of one mapping. Every client (its address and
// port, and the local address it sent to) gets a session with an outbound
// socket of its own, connected to the remote: the remote sees one stable
// source port per client, and its replies reach that client alone, leaving
// from the very local address the client used. A session silent both ways
// for the idle time-out ends; at the session cap the least recently used
// one makes room for a new client.
//
// Datagrams stay whole and are never queued: what a socket will not take
// now is lost and counted, as the network would lose it, so memory stays
// bounded whatever a remote does. The relay is served by a relay loop
// (loop_work.h) with all its sockets in an epoll set of its own, and holds
// no thread; each ready socket gets one batch per turn, so one busy client
// does not hold up the others.
//
// Ownership: made by its mapping, then the loop's while it runs (Start);
// the mapping keeps a Running, whose Stop asks the loop to end the relay and
// takes it back, on the mapping's thread, where it is destroyed.

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/conn/datagram_admission.h"
#include "net/conn/datagram_counters.h"
#include "net/conn/loop_work.h"
#include "net/conn/proxy_header.h"
#include "net/conn/session_budget.h"
#include "net/stack/datagram_batch.h"
#include "net/stack/datagram_socket.h"
#include "net/stack/epoll_set.h"
#include "platform/mutex.h"

namespace kestro {

enum class RemoteIs { kElsewhere, kThisMachine };

class DatagramRelay final : public LoopWork {
 public:
  static constexpr int kDefaultIdleTimeout = 120;  // s, as the system's own for a UDP flow
  static constexpr std::size_t kDefaultMaxSessions = 4096;

  struct Settings {
    sockops::SocketAddress remote;
    int idleTimeoutMs = kDefaultIdleTimeout * 1000;
    std::size_t maxSessions = kDefaultMaxSessions;
    ProxyVersion proxyHeader = ProxyVersion::kNone;  // kV2 or none: v1 has no UDP form
    // The program's bound over every mapping; null for none. At the bound
    // a new client takes the place of this relay's least recently used
    // session, or is lost when it has none.
    std::shared_ptr<SessionBudget> budget;
    // A remote on this machine may be one of the program's own UDP ports:
    // its sessions then enter their endpoints in OwnDatagramEndpoints, so
    // that a datagram of theirs coming back is refused.
    RemoteIs remoteIs = RemoteIs::kElsewhere;
  };

  // A relay for `listener`; null, with the error number in `error`, when
  // its epoll set or timer cannot be made. `admission` may be null: every
  // client is admitted.
  static std::unique_ptr<DatagramRelay> Make(DatagramSocket listener, const Settings& settings,
                                             std::shared_ptr<DatagramCounters> counters,
                                             std::shared_ptr<DatagramAdmission> admission,
                                             int& error);
  ~DatagramRelay() override;

  // A relay handed to a loop, as its mapping holds it.
  class Running {
   public:
    // Ends the relay, if Stop has not.
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    // Asks the loop to end the relay, waits until it has given it back,
    // and destroys it with its sessions. Idempotent.
    void Stop();

   private:
    friend class DatagramRelay;
    struct Return;
    Running(DatagramRelay* relay, std::shared_ptr<Return> back)
        : relay_(relay), back_(std::move(back)) {}
    DatagramRelay* relay_;  // the loop's until it is given back; null once stopped
    std::shared_ptr<Return> back_;
  };
  // Hands `relay` to a loop. Null, with `relay` left as it was, when no loop
  // could take it (out of threads or descriptors).
  static std::unique_ptr<Running> Start(std::unique_ptr<DatagramRelay>& relay);

  int Fd() const override;
  bool Serve() override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Session;
  // What one of the relay's sockets is, for its events.
  struct Entry {
    enum class Kind { kListener, kTimer, kSession };
    Kind kind = Kind::kListener;
    Session* session = nullptr;
  };
  using Set = EpollSet<Entry>;
  // A client as the relay tells them apart.
  struct Key {
    sockops::SocketAddress client;
    LocalAddress local;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      return key.client.Hash() ^ (key.local.Hash() * 31);
    }
  };
  struct AddressHash {
    std::size_t operator()(const sockops::SocketAddress& address) const { return address.Hash(); }
  };

  DatagramRelay(DatagramSocket listener, const Settings& settings,
                std::shared_ptr<DatagramCounters> counters,
                std::shared_ptr<DatagramAdmission> admission, std::unique_ptr<Set> set, int timer);

  void Released(std::unique_ptr<LoopWork> self) override;
  void FromClients(Clock::time_point now);
  void FromRemote(Session& session, Clock::time_point now);
  // The session for a client without one; null when it is refused or none
  // can be made (counted).
  Session* Open(const Key& key, Clock::time_point now);
  void End(Session& session, SessionEnd why);
  // A place in the program's budget, if it has one; false when none can
  // be had.
  bool TakePlace();
  void GivePlaces(std::size_t count);
  void Touch(Session& session, Clock::time_point now);
  void Expire(Clock::time_point now);
  // The timer runs while anything can expire.
  void UpdateTimer();
  void SendToRemote(Session& session);
  // Sends the replies queued this turn, all through the listener.
  void SendToClients();

  DatagramSocket listener_;
  const int listenerFamily_;
  const int localPort_;
  const Settings settings_;
  const std::shared_ptr<DatagramCounters> counters_;
  const std::shared_ptr<DatagramAdmission> admission_;
  const std::unique_ptr<Set> set_;
  const int timer_;
  Entry listenerEntry_{Entry::Kind::kListener, nullptr};
  Entry timerEntry_{Entry::Kind::kTimer, nullptr};
  std::atomic<bool> stopRequested_{false};
  std::shared_ptr<Running::Return> back_;

  // Touched by the serving loop's thread only.
  std::unordered_map<Key, std::unique_ptr<Session>, KeyHash> sessions_;
  std::list<Session*> recent_;  // the most recently active first
  // Sessions ended during this turn: a later event of the same turn may
  // still name one.
  std::vector<std::unique_ptr<Session>> ended_;
  // Refused clients told of, until when they are not told of again.
  std::unordered_map<sockops::SocketAddress, Clock::time_point, AddressHash> told_;
  bool timerRunning_ = false;
  DatagramSends toRemote_;
  DatagramSends toClients_;
  unsigned replySlots_ = 0;  // receipt slots the queued replies take
};

}  // namespace kestro
