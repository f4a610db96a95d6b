#pragma once
// TIdSocketHandle: one socket with its local (IP, Port) and remote
// (RemoteIP, RemotePort) endpoint. TIdSocketHandles, a server's bindings,
// is declared in socket_handles.h and comes with this header.
//
// Thread safety. A handle is used by one thread at a time, except:
//  - Close may come from another thread while the user waits on the socket
//    (a server closing its listeners and its peers' connections). Close
//    clears Allocated and takes the descriptor out of the handle in one step
//    under the handle's lock, so of two closers exactly one closes. It then
//    shuts the socket down for both directions, which wakes every waiter and
//    ends blocked sends and receives (the remote end still sees an orderly
//    end of data); the descriptor itself is released when the last call
//    using it has returned (see socket_descriptor.h), so its number cannot
//    be reused under a waiting thread.
//  - Every operation that uses the socket copies the descriptor's lease
//    under the lock and holds it for the length of its system call. An
//    operation that finds no socket (closed a moment ago) fails as a call on
//    a non-socket would: -1 with error 10038, or EIdSocketError (10038)
//    where the operation raises.
//  - Allocated, SocketHandle and the endpoint getters may be read from any
//    thread.
// Everything else (OpenSocket, BindLocal, AcceptFrom, ConnectToRemote, the
// setters) belongs to the thread that owns the handle.

#include <memory>
#include <string>
#include <vector>

#include "net/stack/socket_descriptor.h"
#include "net/stack/socket_handles.h"
#include "net/stack/socket_types.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace kestro {

class TIdSocketHandle {
 public:
  explicit TIdSocketHandle(TIdSocketHandles* collection = nullptr);
  virtual ~TIdSocketHandle();  // Close(true)

  TIdSocketHandle(const TIdSocketHandle&) = delete;
  TIdSocketHandle& operator=(const TIdSocketHandle&) = delete;

  // --- thread safe ---
  TIdSocket SocketHandle() const EXCLUDES(mutex_);
  bool Allocated() const EXCLUDES(mutex_);
  // The descriptor for the length of one call; null when no socket is held.
  SocketLease Lease() const EXCLUDES(mutex_);
  std::string IP() const EXCLUDES(mutex_);
  int Port() const EXCLUDES(mutex_);
  std::string RemoteIP() const EXCLUDES(mutex_);
  int RemotePort() const EXCLUDES(mutex_);
  // The address family of the socket held, or of the one OpenSocket would
  // make now.
  int Family() const EXCLUDES(mutex_);
  virtual void Close(bool clearLocal) EXCLUDES(mutex_);
  // True when the socket is readable within `timeout` ms (InfiniteWait for
  // no limit); false on time-out or a failed wait. Raises
  // EIdConnClosedGracefully at once when the handle holds no socket.
  bool WaitReadable(int timeout);
  // The platform's results unchanged: bytes, 0 at the end of data, -1 on
  // failure (also when the handle holds no socket any more).
  int Receive(void* buffer, int length, int flags);
  int Transmit(const void* buffer, int length, int flags);
  // splice from the socket into the pipe end `pipeWrite`, and from the pipe
  // end `pipeRead` into the socket; results as Receive and Transmit.
  int SpliceIn(int pipeWrite, int length);
  int SpliceOut(int pipeRead, int length);

  // --- not thread safe: the owning thread only ---
  void SetIP(const std::string& ip) EXCLUDES(mutex_);
  void SetPort(int port) EXCLUDES(mutex_);
  // A new socket, of the family of the local IP the handle holds when it
  // has no socket (an IPv6 address makes an IPv6 socket, anything else an
  // IPv4 one); a socket held before is closed first, which also clears
  // IP and Port.
  void OpenSocket(int socketType = kSocketTypeStream, int protocol = 0);
  // A new socket of `family` in place of the one held, which is closed;
  // IP, Port and the remote endpoint are cleared. False, and nothing is
  // made, when the handle holds no socket: a socket that another thread has
  // closed stays closed (a close ends a connect for good, however many
  // addresses it still had to try). Raises as OpenSocket does.
  bool ReplaceSocket(int family, int socketType = kSocketTypeStream, int protocol = 0)
      EXCLUDES(mutex_);
  // Forgets the socket without shutting it down (its descriptor is
  // released with the last lease, so nothing leaks).
  void ClearState(bool clearLocal) EXCLUDES(mutex_);
  // Binds to IP (all local addresses when empty) and Port. An IPv6 socket
  // bound to an IPv6 address is first made IPv6 only: IPv4 has bindings of
  // its own, and a port held on IPv6 must not take IPv4 connections meant
  // for another binding. One bound with an empty IP (a client's, about to
  // connect) stays able to reach an IPv4-mapped address.
  void BindLocal() EXCLUDES(mutex_);
  void StartListening(int backlog);
  // Accepts on this listening socket then fail with 10035 (would block)
  // when no connection waits, instead of waiting for one. Accepted sockets
  // still block.
  // The socket's mode; a socket in that mode already is left alone (see
  // SocketDescriptor::SetNonBlocking). Raise EIdSocketError on failure.
  void SetNonBlocking();
  void SetBlocking();
  // `listening` must stay open for the call: the caller holds it, e.g. in
  // the ready TIdSocketList that reported it (the list's entry keeps the
  // descriptor alive even if another thread closes the listening handle).
  void AcceptFrom(TIdSocket listening);
  // The same on the listening handle's socket, which is held for the call;
  // a listening handle without a socket raises EIdSocketError (10038).
  void AcceptFrom(const TIdSocketHandle& listening);
  // Takes `socket`, just accepted from a peer at remoteIP:remotePort, as
  // this handle's socket (what AcceptFrom does once the accept succeeded).
  // `mode` says whether the accept made it non-blocking.
  void TakeAccepted(TIdSocket socket, std::string remoteIP, int remotePort,
                    AcceptAs mode = AcceptAs::kBlocking) EXCLUDES(mutex_);
  void SetRemote(const std::string& ip, int port) EXCLUDES(mutex_);
  virtual int ConnectToRemote(int family);
  // ConnectToRemote on behalf of the accepted connection in `watch`, if
  // any: fails with 10053 when that client leaves before the connect is
  // made, or at once when `watch` holds no socket (it was closed). With
  // `timeoutMs` of 0 or more it fails with 10060 when the connect has not
  // been made within that time.
  // The socket is made non-blocking for the connect; it is blocking again
  // afterwards unless `leaveNonBlocking`.
  int ConnectToRemoteWatching(int family, const TIdSocketHandle* watch, int timeoutMs = -1,
                              bool leaveNonBlocking = false);
  void SetOption(int level, int option, const void* value, int length);
  // TCP keepalive with `idleSeconds` of silence before the first probe
  // (sockops::SetKeepAlive); raises EIdSocketError on failure.
  void SetKeepAlive(int idleSeconds);
  void RefreshLocal() EXCLUDES(mutex_);
  void RefreshRemote() EXCLUDES(mutex_);
  virtual int ReceiveDatagram(void* buffer, int length, int flags, std::string& ip, int& port);
  // Copies IP, Port, RemoteIP, RemotePort and Optional (not the socket).
  virtual void CopyFrom(const TIdSocketHandle& source) EXCLUDES(mutex_);

  // A listening binding that the system may be unable to make: the one on
  // all IPv6 addresses, on a machine that may have no IPv6.
  bool Optional() const { return optional_; }
  void SetOptional(bool optional) { optional_ = optional; }
  // Whether the failure whose number `errorNumber` is, just raised by
  // OpenSocket or BindLocal, leaves this binding out without a word: it is
  // Optional, and the system has no such address family (10047) or no such
  // address (10049). Any other failure fails the binding's server.
  bool LeftOutOn(int errorNumber) const;

  TIdSocketHandles* Collection() const { return collection_; }

 private:
  // Takes `socket` of `family` as this handle's socket, closing a socket it
  // still held.
  void Adopt(TIdSocket socket, int family, bool nonBlocking) EXCLUDES(mutex_);
  // Holds `socket` for the length of making its lease; closes it when that
  // fails.
  static SocketLease LeaseOf(TIdSocket socket, bool nonBlocking = false);
  // Both connects; `watch` may be null, `timeoutMs` -1.
  int Connect(int family, const TIdSocketHandle* watch, int timeoutMs, bool leaveNonBlocking)
      EXCLUDES(mutex_);
  // The local endpoint changed (a bind, an accept, a connect); IP and Port
  // ask the system for it when they are next read.
  void MarkLocalPending() EXCLUDES(mutex_);
  // Fills ip_ and port_ in if they are pending.
  void ResolveLocal() const REQUIRES(mutex_);

  TIdSocketHandles* const collection_;
  bool optional_ = false;  // a setting: the owning thread's only
  mutable Mutex mutex_;
  SocketLease descriptor_ GUARDED_BY(mutex_);
  TIdSocket socket_ GUARDED_BY(mutex_) = kInvalidSocket;
  bool allocated_ GUARDED_BY(mutex_) = false;
  int family_ GUARDED_BY(mutex_) = kAddressFamilyInet;
  mutable std::string ip_ GUARDED_BY(mutex_);
  mutable int port_ GUARDED_BY(mutex_) = 0;
  mutable bool localPending_ GUARDED_BY(mutex_) = false;
  std::string remoteIP_ GUARDED_BY(mutex_);
  int remotePort_ GUARDED_BY(mutex_) = 0;
};

}  // namespace kestro
