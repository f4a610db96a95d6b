#pragma once
// The raw system calls of the socket layer, one thin wrapper each. Every
// wrapper that fails stores the reported error number (error_numbers.h) in
// the calling thread's last error right after the call, before anything else
// can run, and returns -1. Nothing here raises.
//
// Invariants every caller relies on:
//  - sockets are created, and accepted, close-on-exec, so a program started
//    from the tray menu never inherits a listening port;
//  - sends never raise SIGPIPE (MSG_NOSIGNAL on every send);
//  - calls that only wait are restarted after a signal (EINTR) except
//    connect, whose restart would report a different error.

#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/stack/socket_types.h"

namespace kestro::sockops {

// A socket address of either family, as the system takes and gives it.
// Nothing outside the socket layer builds or takes apart an address record:
// the layers above pass texts and ports, and the record's family says how
// to read it.
class SocketAddress {
 public:
  int Family() const { return storage_.ss_family; }
  int Port() const;
  // The four address bytes of an IPv4 record, in network order.
  in_addr IPv4() const;
  // The text of an IPv6 record: the system's shortest form, with the
  // interface after a "%" for a scoped (link-local) address.
  std::string IPv6Text() const;
  // The address's usual text in either family ("192.0.2.7", "2001:db8::5").
  std::string IPText() const;
  void SetPort(int port);

  // The same record, byte for byte: what the system fills in is zeroed
  // where it has no meaning, so two records of one peer compare equal.
  bool operator==(const SocketAddress& other) const;
  std::size_t Hash() const;

  const sockaddr* Data() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  sockaddr* Data() { return reinterpret_cast<sockaddr*>(&storage_); }
  socklen_t Length() const { return length_; }
  // Room for any record; what a call that fills the address starts with.
  socklen_t* LengthForFill() {
    length_ = sizeof storage_;
    return &length_;
  }

  // The IPv4 record: `family` as given (calls that take the Internet family
  // pass 2), the port's low 16 bits, the address in network order.
  static SocketAddress IPv4(int family, std::uint32_t addressNetOrder, int port);
  // The IPv6 record of all local addresses.
  static SocketAddress IPv6Any(int port);
  // The IPv6 record of `text` ("2001:db8::5", "::1", "fe80::1%eth0" or with
  // the interface's number after the "%"). 0 when it is one; else the error
  // number: 10022 for a text that is no IPv6 address, 10049 for an
  // interface the system does not have.
  static int IPv6(const std::string& text, int port, SocketAddress& address);

 private:
  sockaddr_storage storage_{};
  socklen_t length_ = sizeof storage_;
};

// Whether `text` is written as an IPv6 address (with or without an
// interface after "%"); the interface itself is not looked for.
bool IsIPv6Text(const std::string& text);

// The calling thread's last error number; 0 before any failure.
int LastError();
// Stores `number` as the calling thread's last error number.
void SetLastError(int number);

int Socket(int family, int type, int protocol);
int Bind(int fd, const SocketAddress& address);
int Listen(int fd, int backlog);
int Accept(int fd, SocketAddress& peer, AcceptAs mode = AcceptAs::kBlocking);
int Connect(int fd, const SocketAddress& address);
// Connect for a connection made on behalf of another one, `watchFd` (an
// accepted client): the connect fails with ECONNABORTED's number as soon as
// that client has left while the connect is still waiting: a reset, an
// error, or the end of its sending, also after it has sent bytes. Bytes the
// client sends meanwhile stay unread. Either socket being shut down from
// another thread ends the wait. A `watchFd` of -1 watches nothing. With
// `timeoutMs` of 0 or more, a connect still waiting after that many ms fails
// with ETIMEDOUT's number; -1 leaves the time-out to the system. The socket
// must be non-blocking, and stays so.
int ConnectWatching(int fd, const SocketAddress& address, int watchFd, int timeoutMs = -1);
int Receive(int fd, void* buffer, int length, int flags);
int ReceiveFrom(int fd, void* buffer, int length, int flags, SocketAddress& from);
int Send(int fd, const void* buffer, int length, int flags);
int SendTo(int fd, const void* buffer, int length, int flags, const SocketAddress& to);
int SetOption(int fd, int level, int option, const void* value, int length);
int Shutdown(int fd, int how);
// TCP keepalive: after `idleSeconds` without traffic the system probes the
// peer every idleSeconds/6 s (at least 1 s), and after 6 unanswered probes
// the connection fails with ETIMEDOUT's number.
int SetKeepAlive(int fd, int idleSeconds);
// Makes calls on `fd` return at once (EAGAIN) instead of waiting.
int SetNonBlocking(int fd);
// Makes calls on `fd` wait again.
int SetBlocking(int fd);
int Close(int fd);
int PeerName(int fd, SocketAddress& address);
int SockName(int fd, SocketAddress& address);
// splice(): moves up to `length` bytes from `fdIn` to `fdOut`, one of them
// a pipe, without copying them through this process. Restarted after a
// signal.
int Splice(int fdIn, int fdOut, int length);
// A close-on-exec pipe of at least `capacity` bytes (as far as the system
// allows); its size in `capacity` on return.
int MakePipe(int fds[2], int& capacity);

// An epoll instance, close-on-exec.
int EpollCreate();
int EpollControl(int epollFd, int operation, int fd, epoll_event* event);
// epoll_wait(); restarted after a signal.
int EpollWait(int epollFd, epoll_event* events, int maxEvents, int timeoutMs);

// An eventfd counter, non-blocking and close-on-exec, to wake an epoll
// wait; SignalEvent adds one, DrainEvent takes the count back to zero.
// Neither records an error: a counter that cannot be signalled is full,
// which wakes its waiter all the same.
int MakeEventCounter();
void SignalEvent(int fd);
void DrainEvent(int fd);

// A periodic timer for an epoll set (timerfd, monotonic), non-blocking and
// close-on-exec. SetTimer makes it fire every `intervalMs` from now, or
// stops it with 0; DrainTimer takes its count back to zero.
int MakeTimer();
int SetTimer(int fd, int intervalMs);
void DrainTimer(int fd);

// recvmmsg() of the datagrams waiting now, without waiting; how many it
// filled. Restarted after a signal.
int ReceiveMessages(int fd, mmsghdr* messages, unsigned count);
// sendmmsg() without waiting and without SIGPIPE; how many went. Restarted
// after a signal.
int SendMessages(int fd, mmsghdr* messages, unsigned count);

// poll() once; an interrupted wait fails with the interruption's number and
// the caller decides how long to wait again.
int Poll(pollfd* fds, std::size_t count, int timeoutMs);

// For the descriptor's last holder: shutdown() and close() that neither
// record an error nor change errno, so releasing a socket never clobbers the
// error number a caller is about to read.
void ShutdownQuietly(int fd, int how);
// Reads and discards what is waiting on a socket, without blocking and up
// to a bound; keeps errno.
void DrainQuietly(int fd);
void CloseQuietly(int fd);

// Every address of `host` for a stream socket (getaddrinfo; thread safe),
// the IPv4 ones first, each family in the order the system gives. Failures
// are recorded as name lookup numbers.
int LookupAddresses(const std::string& host, std::vector<SocketAddress>& addresses);
// The host name of `address` (getnameinfo; a name is required).
int NameOfAddress(const SocketAddress& address, std::string& name);
int HostName(std::string& name);
// The process's descriptor limit (RLIMIT_NOFILE, soft), at most INT32_MAX.
int DescriptorLimit();
// Every IPv4 address of the machine's interfaces, in interface order.
int InterfaceAddresses(std::vector<in_addr>& addresses);
// getservbyname_r/getservbyport_r with no protocol. 0 when found, -1 when
// not (no error is recorded: an unknown service is an answer, not a failure).
int ServiceByName(const std::string& name, int& portNetOrder);
int ServiceByPort(int portNetOrder, std::vector<std::string>& names);

}  // namespace kestro::sockops
