#include "net/conn/datagram_relay.h"

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <utility>

#include "net/conn/own_datagram_endpoints.h"
#include "net/conn/relay_loops.h"

namespace kestro {

struct DatagramRelay::Session {
  Session(Key k, DatagramSocket socket, std::string head)
      : key(std::move(k)), upstream(std::move(socket)), header(std::move(head)) {}
  ~Session() {
    if (own) OwnDatagramEndpoints::Shared().Remove(ownIP, ownPort);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  const Key key;
  DatagramSocket upstream;
  const std::string header;  // begins every datagram toward the remote; may be empty
  Clock::time_point last;
  std::list<Session*>::iterator place;
  Entry entry{Entry::Kind::kSession, this};
  bool ended = false;
  // Its outbound endpoint, entered among the program's own while it lives.
  bool own = false;
  std::string ownIP;
  int ownPort = 0;
};

struct DatagramRelay::Running::Return {
  Mutex mutex;
  CondVar back;
  std::unique_ptr<LoopWork> relay GUARDED_BY(mutex);
};

namespace {

// One receipt per loop thread, shared by every relay it serves: its room
// for whole datagrams is large, and only what datagrams fill is touched.
DatagramReceipt& LoopReceipt() {
  thread_local const auto receipt = std::make_unique<DatagramReceipt>();
  return *receipt;
}

// How often the timer looks for sessions that have gone idle: a session
// ends at most a quarter of its time-out late.
int TickMs(int idleTimeoutMs) {
  return std::clamp(idleTimeoutMs / 4, 50, 5000);
}

// A client's address as the rules and the log take it: an IPv4 client of
// the wildcard socket of both families as the IPv4 address it is, as a
// TCP client of the row's IPv4 listener is written.
std::string PlainText(const sockops::SocketAddress& client) {
  std::string text = client.IPText();
  constexpr std::string_view kMapped = "::ffff:";
  if (text.starts_with(kMapped) && text.find('.') != std::string::npos) {
    text.erase(0, kMapped.size());
  }
  return text;
}

}  // namespace

std::unique_ptr<DatagramRelay> DatagramRelay::Make(DatagramSocket listener,
                                                   const Settings& settings,
                                                   std::shared_ptr<DatagramCounters> counters,
                                                   std::shared_ptr<DatagramAdmission> admission,
                                                   int& error) {
  auto set = Set::Make(WakeMode::kForGood);  // a wake is a stop, for good
  if (!set) {
    error = sockops::LastError();
    return nullptr;
  }
  const int timer = sockops::MakeTimer();
  if (timer < 0) {
    error = sockops::LastError();
    return nullptr;
  }
  std::unique_ptr<DatagramRelay> relay(new DatagramRelay(std::move(listener), settings,
                                                         std::move(counters), std::move(admission),
                                                         std::move(set), timer));
  if (relay->set_->Add(relay->listener_.Fd(), EPOLLIN, relay->listenerEntry_) != 0 ||
      relay->set_->Add(timer, EPOLLIN, relay->timerEntry_) != 0) {
    error = sockops::LastError();
    return nullptr;
  }
  return relay;
}

DatagramRelay::DatagramRelay(DatagramSocket listener, const Settings& settings,
                             std::shared_ptr<DatagramCounters> counters,
                             std::shared_ptr<DatagramAdmission> admission, std::unique_ptr<Set> set,
                             int timer)
    : listener_(std::move(listener)),
      listenerFamily_(listener_.Family()),
      localPort_(listener_.LocalPort()),
      settings_(settings),
      counters_(counters ? std::move(counters) : std::make_shared<DatagramCounters>()),
      admission_(std::move(admission)),
      set_(std::move(set)),
      timer_(timer) {}

DatagramRelay::~DatagramRelay() {
  counters_->SessionsClosed(static_cast<std::int64_t>(sessions_.size()));
  GivePlaces(sessions_.size());
  sockops::CloseQuietly(timer_);
}

std::unique_ptr<DatagramRelay::Running> DatagramRelay::Start(
    std::unique_ptr<DatagramRelay>& relay) {
  auto back = std::make_shared<Running::Return>();
  relay->back_ = back;
  DatagramRelay* handed = relay.get();
  std::unique_ptr<LoopWork> left = RelayLoops::HandOver(std::unique_ptr<LoopWork>(relay.release()));
  if (left) {
    relay.reset(static_cast<DatagramRelay*>(left.release()));  // it is the one handed in
    relay->back_.reset();
    return nullptr;
  }
  return std::unique_ptr<Running>(new Running(handed, std::move(back)));
}

DatagramRelay::Running::~Running() {
  Stop();
}

void DatagramRelay::Running::Stop() {
  if (relay_ == nullptr) return;
  relay_->stopRequested_.store(true, std::memory_order_release);
  relay_->set_->Wake();
  std::unique_ptr<LoopWork> relay;
  {
    MutexLock lock(back_->mutex);
    back_->back.Wait(back_->mutex,
                     [this]() REQUIRES(back_->mutex) { return back_->relay != nullptr; });
    relay = std::move(back_->relay);
  }
  relay_ = nullptr;
  // Destroyed here, on the mapping's thread: its sockets close with it.
}

void DatagramRelay::Released(std::unique_ptr<LoopWork> self) {
  const std::shared_ptr<Running::Return> back = back_;
  MutexLock lock(back->mutex);
  back->relay = std::move(self);
  back->back.NotifyAll();
}

int DatagramRelay::Fd() const {
  return set_->Descriptor();
}

bool DatagramRelay::Serve() {
  std::array<Set::Event, Set::kMaxEvents> events;
  const int count = set_->Wait(events, 0);
  const Clock::time_point now = Clock::now();
  bool over = false;
  for (const Set::Event& event : std::span(events).first(static_cast<std::size_t>(count))) {
    if (event.entry == nullptr) {
      over = stopRequested_.load(std::memory_order_acquire);
      continue;
    }
    switch (event.entry->kind) {
      case Entry::Kind::kListener:
        FromClients(now);
        break;
      case Entry::Kind::kSession:
        if (!event.entry->session->ended) FromRemote(*event.entry->session, now);
        break;
      case Entry::Kind::kTimer:
        sockops::DrainTimer(timer_);
        Expire(now);
        break;
    }
  }
  // Before the ended sessions go: queued replies name their clients.
  SendToClients();
  ended_.clear();
  if (!over) UpdateTimer();
  return over;
}

void DatagramRelay::FromClients(Clock::time_point now) {
  // The receipt's slots are taken from the first on: the replies queued in
  // them go first.
  SendToClients();
  DatagramReceipt& receipt = LoopReceipt();
  // A failed receive leaves what waits in place; the next turn tries again.
  // A would-block is a datagram another turn took, or a wrong checksum.
  const int count = receipt.Receive(listener_.Fd());
  Session* run = nullptr;  // the session the queued datagrams go to
  for (int i = 0; i < count; ++i) {
    const auto index = static_cast<unsigned>(i);
    if (receipt.Truncated(index)) {
      counters_->Lost(DatagramLoss::kTruncated);
      continue;
    }
    const Key key{receipt.From(index), receipt.To(index)};
    Session* session = nullptr;
    if (run != nullptr && run->key == key) {
      session = run;
    } else {
      if (run != nullptr) SendToRemote(*run);
      run = nullptr;
      const auto found = sessions_.find(key);
      session = found != sessions_.end() ? found->second.get() : Open(key, now);
      if (session == nullptr) continue;
    }
    Touch(*session, now);
    run = session;
    toRemote_.Add(session->header, receipt.Data(index), nullptr, nullptr, AF_UNSPEC);
    if (toRemote_.Full()) SendToRemote(*session);
  }
  if (run != nullptr) SendToRemote(*run);
}

void DatagramRelay::SendToRemote(Session& session) {
  if (toRemote_.Empty()) return;
  const SendOutcome outcome = toRemote_.Flush(session.upstream.Fd());
  counters_->FromClients(outcome.sent, outcome.bytes);
  if (outcome.dropped != 0) counters_->Lost(DatagramLoss::kSendFailed, outcome.dropped);
  if (outcome.unreachable != 0) counters_->Unreachable(outcome.unreachable);
}

void DatagramRelay::FromRemote(Session& session, Clock::time_point now) {
  DatagramReceipt& receipt = LoopReceipt();
  if (replySlots_ == DatagramReceipt::kSize) SendToClients();
  // Into the slots after the replies of this turn so far: they all leave
  // through the listener, in one send at the end of the turn.
  const int count =
      receipt.Receive(session.upstream.Fd(), replySlots_, DatagramReceipt::kSize - replySlots_);
  if (count < 0) {
    // The remote reported an earlier datagram unreachable: told and
    // cleared; the session and the mapping go on. Any other failure leaves
    // what waits for the next turn.
    if (ReportedByRemote(sockops::LastError())) counters_->Unreachable();
    return;
  }
  Touch(session, now);
  for (unsigned index = replySlots_; index < replySlots_ + static_cast<unsigned>(count); ++index) {
    if (receipt.Truncated(index)) {
      counters_->Lost(DatagramLoss::kTruncated);
      continue;
    }
    toClients_.Add({}, receipt.Data(index), &session.key.client, &session.key.local,
                   listenerFamily_);
  }
  replySlots_ += static_cast<unsigned>(count);
}

void DatagramRelay::SendToClients() {
  replySlots_ = 0;
  if (toClients_.Empty()) return;
  const SendOutcome outcome = toClients_.Flush(listener_.Fd());
  counters_->ToClients(outcome.sent, outcome.bytes);
  if (outcome.dropped != 0) counters_->Lost(DatagramLoss::kSendFailed, outcome.dropped);
}

DatagramRelay::Session* DatagramRelay::Open(const Key& key, Clock::time_point now) {
  const std::string clientIP = PlainText(key.client);
  const int clientPort = key.client.Port();
  if (OwnDatagramEndpoints::Shared().Contains(clientIP, clientPort)) {
    // One of this program's own sessions: a mapping relays onto its own
    // UDP port. Refused without a word per datagram; the first turn of the
    // loop is its last.
    counters_->Refused();
    return nullptr;
  }
  if (admission_) {
    const auto told = told_.find(key.client);
    const RefusalNotice notice =
        told != told_.end() && told->second > now ? RefusalNotice::kQuiet : RefusalNotice::kTell;
    if (admission_->Admit(clientIP, clientPort, notice) == DatagramVerdict::kRefuse) {
      counters_->Refused();
      // Bounded like the sessions: past the cap a refused client may be
      // told of again within its time-out, never without bound in memory.
      if (notice == RefusalNotice::kTell && told_.size() < settings_.maxSessions) {
        told_[key.client] = now + std::chrono::milliseconds(settings_.idleTimeoutMs);
      }
      return nullptr;
    }
  }
  std::string header;
  if (settings_.proxyHeader != ProxyVersion::kNone) {
    std::string localIP = key.local.IPText();
    if (localIP.empty()) localIP = listener_.LocalIP();
    std::optional<std::string> built =
        BuildProxyHeader(settings_.proxyHeader, {clientIP, clientPort, localIP, localPort_},
                         ProxyTransport::kDatagram);
    if (!built) {
      // A header that cannot name the client must not go out, nor the
      // datagram without it.
      counters_->Lost(DatagramLoss::kNoSession);
      return nullptr;
    }
    header = std::move(*built);
  }
  if (sessions_.size() >= settings_.maxSessions && !recent_.empty()) {
    End(*recent_.back(), SessionEnd::kEvicted);
  }
  if (!TakePlace()) {
    counters_->Lost(DatagramLoss::kNoSession);
    return nullptr;
  }
  DatagramSocket upstream;
  if (DatagramSocket::ConnectTo(settings_.remote, upstream) != 0) {
    GivePlaces(1);
    counters_->Lost(DatagramLoss::kNoSession);
    return nullptr;
  }
  auto made = std::make_unique<Session>(key, std::move(upstream), std::move(header));
  Session& session = *made;
  if (set_->Add(session.upstream.Fd(), EPOLLIN, session.entry) != 0) {
    GivePlaces(1);
    counters_->Lost(DatagramLoss::kNoSession);
    return nullptr;
  }
  if (settings_.remoteIs == RemoteIs::kThisMachine) {
    sockops::SocketAddress local;
    if (sockops::SockName(session.upstream.Fd(), local) == 0) {
      session.ownIP = PlainText(local);
      session.ownPort = local.Port();
      session.own = true;
      OwnDatagramEndpoints::Shared().Add(session.ownIP, session.ownPort);
    }
  }
  recent_.push_front(&session);
  session.place = recent_.begin();
  session.last = now;
  sessions_.emplace(key, std::move(made));
  counters_->SessionMade();
  return &session;
}

bool DatagramRelay::TakePlace() {
  if (!settings_.budget || settings_.budget->Take()) return true;
  // The program holds all it may: this relay's own least recently used
  // session makes room, so that a flood on other ports cannot lock this
  // one's clients out for good.
  if (recent_.empty()) return false;
  End(*recent_.back(), SessionEnd::kEvicted);
  return settings_.budget->Take();
}

void DatagramRelay::GivePlaces(std::size_t count) {
  if (settings_.budget && count != 0) settings_.budget->Give(count);
}

void DatagramRelay::End(Session& session, SessionEnd why) {
  session.ended = true;
  set_->Remove(session.upstream.Fd());
  recent_.erase(session.place);
  const auto found = sessions_.find(session.key);
  ended_.push_back(std::move(found->second));
  sessions_.erase(found);
  GivePlaces(1);
  counters_->SessionEnded(why);
}

void DatagramRelay::Touch(Session& session, Clock::time_point now) {
  session.last = now;
  if (session.place != recent_.begin()) recent_.splice(recent_.begin(), recent_, session.place);
}

void DatagramRelay::Expire(Clock::time_point now) {
  const auto timeout = std::chrono::milliseconds(settings_.idleTimeoutMs);
  while (!recent_.empty() && now - recent_.back()->last >= timeout) {
    End(*recent_.back(), SessionEnd::kIdle);
  }
  std::erase_if(told_, [now](const auto& entry) { return entry.second <= now; });
}

void DatagramRelay::UpdateTimer() {
  const bool wanted = !sessions_.empty() || !told_.empty();
  if (wanted == timerRunning_) return;
  // A timer that cannot be set leaves sessions to end at the cap or with
  // the relay; the next turn tries again.
  if (sockops::SetTimer(timer_, wanted ? TickMs(settings_.idleTimeoutMs) : 0) == 0) {
    timerRunning_ = wanted;
  }
}

}  // namespace kestro
