#include "net/stack/socket_handle.h"

#include <cstdint>
#include <utility>

#include "net/stack/error_numbers.h"
#include "net/stack/exceptions.h"
#include "net/stack/global_stack.h"
#include "net/stack/socket_list.h"
#include "net/stack/sockets_ops.h"

namespace kestro {

namespace {

// A handle whose socket is gone fails as a call on a non-socket does, so
// callers see one kind of failure whether the socket went before or during
// their call.
int NoSocket() {
  sockops::SetLastError(kErrNotSocket);
  return kSocketError;
}

// The family an address text asks for (see TIdStack::FamilyOf); needs no
// stack, so a handle can tell it at any time.
int FamilyOfText(const std::string& ip) {
  return sockops::IsIPv6Text(ip) ? kAddressFamilyInet6 : kAddressFamilyInet;
}

[[noreturn]] void RaiseNoSocket() {
  NoSocket();
  GlobalStack()->RaiseError(kErrNotSocket);
}

}  // namespace

TIdSocketHandle::TIdSocketHandle(TIdSocketHandles* collection) : collection_(collection) {
  ClearState(true);
  if (collection_ != nullptr) port_ = collection_->DefaultPort();
}

TIdSocketHandle::~TIdSocketHandle() {
  Close(true);
}

TIdSocket TIdSocketHandle::SocketHandle() const {
  MutexLock lock(mutex_);
  return socket_;
}

bool TIdSocketHandle::Allocated() const {
  MutexLock lock(mutex_);
  return allocated_;
}

SocketLease TIdSocketHandle::Lease() const {
  MutexLock lock(mutex_);
  return descriptor_;
}

std::string TIdSocketHandle::IP() const {
  MutexLock lock(mutex_);
  ResolveLocal();
  return ip_;
}

int TIdSocketHandle::Port() const {
  MutexLock lock(mutex_);
  ResolveLocal();
  return port_;
}

// Asking the system for the local endpoint costs a call per socket, and on
// the relay path nothing reads it; so binds, accepts and connects only note
// that it changed, and the first reader asks.
void TIdSocketHandle::ResolveLocal() const {
  if (!localPending_) return;
  localPending_ = false;
  if (!descriptor_) return;
  int family = 0;
  std::string ip;
  int port = 0;
  try {
    GlobalStack()->SockLocalAddress(descriptor_->Fd(), family, ip, port);
  } catch (...) {
    return;  // the system cannot tell: the endpoint stays as it was set
  }
  ip_ = std::move(ip);
  port_ = port;
}

std::string TIdSocketHandle::RemoteIP() const {
  MutexLock lock(mutex_);
  return remoteIP_;
}

int TIdSocketHandle::RemotePort() const {
  MutexLock lock(mutex_);
  return remotePort_;
}

int TIdSocketHandle::Family() const {
  MutexLock lock(mutex_);
  return allocated_ ? family_ : FamilyOfText(ip_);
}

void TIdSocketHandle::Close(bool clearLocal) {
  SocketLease lease;
  {
    MutexLock lock(mutex_);
    if (!allocated_) return;
    if (!clearLocal) ResolveLocal();  // kept for a later bind: ask while the socket is there
    localPending_ = false;
    // The test and the clear are one step: a second closer finds nothing.
    lease = std::move(descriptor_);
    descriptor_.reset();
    allocated_ = false;
    socket_ = kInvalidSocket;
    if (clearLocal) {
      ip_.clear();
      port_ = 0;
    }
    remoteIP_.clear();
    remotePort_ = 0;
  }
  // Outside the lock: wakes every thread still in a call on the socket. The
  // descriptor closes when the last of them lets go of its lease. A socket
  // that nobody else holds has nobody to wake: it is simply closed, which
  // ends the connection the same way. No new holder can come, as the handle
  // has let go of it.
  if (lease && lease.use_count() > 1) lease->ShutdownBoth();
}

bool TIdSocketHandle::WaitReadable(int timeout) {
  if (!Allocated()) throw EIdConnClosedGracefully();
  TIdSocketList list;
  list.Add(*this);
  return GlobalStack()->SockSelect(&list, nullptr, nullptr, timeout) > 0;
}

int TIdSocketHandle::Receive(void* buffer, int length, int flags) {
  const SocketLease lease = Lease();
  if (!lease) return NoSocket();
  return GlobalStack()->SockRecv(lease->Fd(), buffer, length, flags);
}

int TIdSocketHandle::Transmit(const void* buffer, int length, int flags) {
  const SocketLease lease = Lease();
  if (!lease) return NoSocket();
  return GlobalStack()->SockSend(lease->Fd(), buffer, length, flags);
}

int TIdSocketHandle::SpliceIn(int pipeWrite, int length) {
  const SocketLease lease = Lease();
  if (!lease) return NoSocket();
  return GlobalStack()->SockSplice(lease->Fd(), pipeWrite, length);
}

int TIdSocketHandle::SpliceOut(int pipeRead, int length) {
  const SocketLease lease = Lease();
  if (!lease) return NoSocket();
  return GlobalStack()->SockSplice(pipeRead, lease->Fd(), length);
}

void TIdSocketHandle::SetIP(const std::string& ip) {
  MutexLock lock(mutex_);
  ResolveLocal();  // the port half of a pending endpoint stays right
  ip_ = ip;
}

void TIdSocketHandle::SetPort(int port) {
  MutexLock lock(mutex_);
  ResolveLocal();
  port_ = port;
}

void TIdSocketHandle::OpenSocket(int socketType, int protocol) {
  Close(true);
  const int family = Family();
  Adopt(GlobalStack()->NewSocket(family, socketType, protocol), family,
        (socketType & kSocketNonBlocking) != 0);
}

bool TIdSocketHandle::ReplaceSocket(int family, int socketType, int protocol) {
  if (!Allocated()) return false;
  SocketLease lease = LeaseOf(GlobalStack()->NewSocket(family, socketType, protocol),
                              (socketType & kSocketNonBlocking) != 0);
  const TIdSocket socket = lease->Fd();
  bool replaced = false;
  {
    MutexLock lock(mutex_);
    // Another thread may have closed the handle since the test above: then
    // the new socket goes with its lease, after the lock.
    if (allocated_) {
      std::swap(descriptor_, lease);  // `lease` now holds the socket replaced
      socket_ = socket;
      family_ = family;
      localPending_ = false;
      ip_.clear();
      port_ = 0;
      remoteIP_.clear();
      remotePort_ = 0;
      replaced = true;
    }
  }
  if (replaced && lease) lease->ShutdownBoth();
  return replaced;
}

SocketLease TIdSocketHandle::LeaseOf(TIdSocket socket, bool nonBlocking) {
  try {
    return std::make_shared<const SocketDescriptor>(socket, nonBlocking);
  } catch (...) {
    sockops::CloseQuietly(socket);
    throw;
  }
}

void TIdSocketHandle::Adopt(TIdSocket socket, int family, bool nonBlocking) {
  SocketLease lease = LeaseOf(socket, nonBlocking);
  SocketLease previous;
  {
    MutexLock lock(mutex_);
    previous = std::exchange(descriptor_, std::move(lease));
    socket_ = socket;
    family_ = family;
    allocated_ = true;
  }
  if (previous) previous->ShutdownBoth();
}

void TIdSocketHandle::ClearState(bool clearLocal) {
  SocketLease forgotten;  // released after the lock: it may be the last lease
  MutexLock lock(mutex_);
  if (!clearLocal) ResolveLocal();
  localPending_ = false;
  forgotten = std::move(descriptor_);
  descriptor_.reset();
  allocated_ = false;
  socket_ = kInvalidSocket;
  if (clearLocal) {
    ip_.clear();
    port_ = 0;
  }
  remoteIP_.clear();
  remotePort_ = 0;
}

void TIdSocketHandle::BindLocal() {
  const SocketLease lease = Lease();
  std::string ip;
  int port = 0;
  {
    MutexLock lock(mutex_);
    ip = ip_;
    port = port_;
  }
  TIdStack& stack = *GlobalStack();
  const int family = ip.empty() ? Family() : FamilyOfText(ip);
  if (lease && !ip.empty() && Family() == kAddressFamilyInet6) {
    const std::int32_t on = 1;
    stack.CheckResult(stack.SockSetOption(lease->Fd(), kLevelIPv6, kOptionV6Only, &on, sizeof on));
  }
  const int result = lease ? stack.SockBind(lease->Fd(), family, ip, port) : NoSocket();
  if (stack.CheckResult(result, {kErrAddrInUse})) throw EIdCouldNotBindSocket();
  MarkLocalPending();
}

void TIdSocketHandle::MarkLocalPending() {
  MutexLock lock(mutex_);
  localPending_ = true;
}

void TIdSocketHandle::StartListening(int backlog) {
  const SocketLease lease = Lease();
  TIdStack& stack = *GlobalStack();
  stack.CheckResult(lease ? stack.SockListen(lease->Fd(), backlog) : NoSocket());
}

void TIdSocketHandle::SetNonBlocking() {
  const SocketLease lease = Lease();
  GlobalStack()->CheckResult(lease ? lease->SetNonBlocking(true) : NoSocket());
}

void TIdSocketHandle::SetBlocking() {
  const SocketLease lease = Lease();
  GlobalStack()->CheckResult(lease ? lease->SetNonBlocking(false) : NoSocket());
}

void TIdSocketHandle::AcceptFrom(TIdSocket listening) {
  TIdStack& stack = *GlobalStack();
  std::string remoteIP;
  int remotePort = 0;
  const TIdSocket accepted = stack.SockAccept(listening, remoteIP, remotePort);
  stack.CheckResult(accepted);
  TakeAccepted(accepted, std::move(remoteIP), remotePort);
}

void TIdSocketHandle::TakeAccepted(TIdSocket socket, std::string remoteIP, int remotePort,
                                   AcceptAs mode) {
  Adopt(socket, FamilyOfText(remoteIP), mode == AcceptAs::kNonBlocking);
  MutexLock lock(mutex_);
  localPending_ = true;
  remoteIP_ = std::move(remoteIP);  // the accept has told it already
  remotePort_ = remotePort;
}

void TIdSocketHandle::AcceptFrom(const TIdSocketHandle& listening) {
  const SocketLease lease = listening.Lease();
  if (!lease) RaiseNoSocket();
  AcceptFrom(lease->Fd());
}

void TIdSocketHandle::SetRemote(const std::string& ip, int port) {
  MutexLock lock(mutex_);
  remoteIP_ = ip;
  remotePort_ = port;
}

int TIdSocketHandle::ConnectToRemote(int family) {
  return Connect(family, nullptr, -1, false);
}

int TIdSocketHandle::ConnectToRemoteWatching(int family, const TIdSocketHandle* watch,
                                             int timeoutMs, bool leaveNonBlocking) {
  return Connect(family, watch, timeoutMs, leaveNonBlocking);
}

int TIdSocketHandle::Connect(int family, const TIdSocketHandle* watch, int timeoutMs,
                             bool leaveNonBlocking) {
  const SocketLease lease = Lease();
  // Held for the whole connect: the watched socket may be closed meanwhile
  // (that wakes the wait), but its number is not reused under it.
  const SocketLease watched = watch != nullptr ? watch->Lease() : nullptr;
  if (watch != nullptr && !watched) {
    sockops::SetLastError(kErrConnAborted);
    return kSocketError;
  }
  std::string ip;
  int port = 0;
  {
    MutexLock lock(mutex_);
    ip = remoteIP_;
    port = remotePort_;
  }
  TIdStack& stack = *GlobalStack();
  if (!lease) return NoSocket();
  if (!watched && timeoutMs < 0 && !leaveNonBlocking) {
    const int result = stack.SockConnect(lease->Fd(), family, ip, port);
    if (result != kSocketError) MarkLocalPending();  // the remote is the one connected to
    return result;
  }
  // The watching connect waits by itself, on a non-blocking socket.
  if (lease->SetNonBlocking(true) != 0) return kSocketError;
  const int result = stack.SockConnectWatching(lease->Fd(), family, ip, port,
                                               watched ? watched->Fd() : kInvalidSocket, timeoutMs);
  if (result == kSocketError) return result;
  MarkLocalPending();
  if (!leaveNonBlocking && lease->SetNonBlocking(false) != 0) return kSocketError;
  return result;
}

void TIdSocketHandle::SetKeepAlive(int idleSeconds) {
  const SocketLease lease = Lease();
  GlobalStack()->CheckResult(lease ? sockops::SetKeepAlive(lease->Fd(), idleSeconds) : NoSocket());
}

void TIdSocketHandle::SetOption(int level, int option, const void* value, int length) {
  const SocketLease lease = Lease();
  TIdStack& stack = *GlobalStack();
  stack.CheckResult(lease ? stack.SockSetOption(lease->Fd(), level, option, value, length)
                          : NoSocket());
}

void TIdSocketHandle::RefreshLocal() {
  const SocketLease lease = Lease();
  if (!lease) RaiseNoSocket();
  int family = 0;
  std::string ip;
  int port = 0;
  GlobalStack()->SockLocalAddress(lease->Fd(), family, ip, port);
  MutexLock lock(mutex_);
  localPending_ = false;
  ip_ = std::move(ip);
  port_ = port;
}

void TIdSocketHandle::RefreshRemote() {
  const SocketLease lease = Lease();
  if (!lease) RaiseNoSocket();
  int family = 0;
  std::string ip;
  int port = 0;
  GlobalStack()->SockPeerAddress(lease->Fd(), family, ip, port);
  MutexLock lock(mutex_);
  remoteIP_ = std::move(ip);
  remotePort_ = port;
}

int TIdSocketHandle::ReceiveDatagram(void* buffer, int length, int flags, std::string& ip,
                                     int& port) {
  const SocketLease lease = Lease();
  if (!lease) return NoSocket();
  return GlobalStack()->SockRecvFrom(lease->Fd(), buffer, length, flags, ip, port);
}

void TIdSocketHandle::CopyFrom(const TIdSocketHandle& source) {
  if (&source == this) return;
  std::string ip;
  std::string remoteIP;
  int port = 0;
  int remotePort = 0;
  {
    MutexLock lock(source.mutex_);
    source.ResolveLocal();
    ip = source.ip_;
    port = source.port_;
    remoteIP = source.remoteIP_;
    remotePort = source.remotePort_;
  }
  MutexLock lock(mutex_);
  ip_ = std::move(ip);
  port_ = port;
  remoteIP_ = std::move(remoteIP);
  remotePort_ = remotePort;
  optional_ = source.optional_;
}

bool TIdSocketHandle::LeftOutOn(int errorNumber) const {
  return optional_ && (errorNumber == kErrAfNoSupport || errorNumber == kErrAddrNotAvail);
}

}  // namespace kestro
