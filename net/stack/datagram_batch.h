#pragma once
// The records of one recvmmsg and of one sendmmsg call: a relay moves up to
// kSize datagrams per system call each way.
//
// DatagramReceipt holds what one receive brought: per datagram its bytes,
// its sender, and the local address it was sent to. DatagramSends gathers
// datagrams for one socket and sends them in one call, each with its
// destination and, for a reply, the local address it must leave from.
//
// Not thread safe: one per thread that relays.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "net/stack/sockets_ops.h"

namespace kestro {

// The local address a datagram was sent to, as the system told it; what a
// reply must leave from. Empty when the system did not tell.
class LocalAddress {
 public:
  bool Known() const { return family_ != 0; }
  int Family() const { return family_; }
  // The address's text; an IPv4 address that an IPv6 socket reports as
  // "::ffff:a.b.c.d" is written so.
  std::string IPText() const;
  bool operator==(const LocalAddress&) const = default;
  std::size_t Hash() const;

  // Reads it from one received datagram's control records.
  static LocalAddress From(const msghdr& message);
  // Writes the control record that makes a reply leave from it, for a
  // socket of `socketFamily`, into `room`; the bytes used, 0 when unknown.
  std::size_t WriteSource(int socketFamily, std::span<std::byte> room) const;

 private:
  int family_ = 0;                        // AF_INET, AF_INET6 (an IPv6 socket's record), or 0
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 in the first 4
  int interface_ = 0;
};

// Room for the control records a datagram carries in or out.
inline constexpr std::size_t kDatagramControlRoom = 128;

class DatagramReceipt {
 public:
  static constexpr unsigned kSize = 32;
  // Room for the largest UDP payload (65,527 bytes over IPv6) and one byte
  // more: a datagram that fills it all was cut by nothing, and one that is
  // larger still is reported truncated.
  static constexpr std::size_t kRoom = 65536;

  DatagramReceipt();
  DatagramReceipt(const DatagramReceipt&) = delete;
  DatagramReceipt& operator=(const DatagramReceipt&) = delete;

  // Receives what waits on `fd` into the slots from `first` on, at most
  // `limit` datagrams (up to the slots left): how many, or -1 with the
  // error number in sockops::LastError. The slots before `first` keep what
  // they hold, so that the datagrams of several sockets can go out in one
  // send.
  int Receive(int fd, unsigned first = 0, unsigned limit = kSize);

  // The datagram in slot `i`.
  std::span<const char> Data(unsigned i) const;
  // The system cut it to fit: it must not go on.
  bool Truncated(unsigned i) const;
  const sockops::SocketAddress& From(unsigned i) const { return slots_[i].from; }
  const LocalAddress& To(unsigned i) const { return slots_[i].to; }

 private:
  struct Slot {
    sockops::SocketAddress from;
    LocalAddress to;
    iovec vector{};
    alignas(cmsghdr) std::array<std::byte, kDatagramControlRoom> control{};
  };
  // Left uninitialised: only the bytes a datagram fills are ever touched.
  std::unique_ptr<char[]> buffers_;
  std::array<Slot, kSize> slots_{};
  std::array<mmsghdr, kSize> messages_{};
};

// Whether `error` is one that an ICMP message from the remote (port, host
// or network unreachable) left on a connected socket. The next send or
// receive tells it instead of doing its work, and clears it: the socket
// itself is as good as before.
bool ReportedByRemote(int error);

// What one flush of DatagramSends did.
struct SendOutcome {
  unsigned sent = 0;
  std::int64_t bytes = 0;  // of the payloads sent, headers not counted
  unsigned dropped = 0;    // lost: the socket's queue was full, or a send failed
  // The remote had reported an earlier datagram unreachable (see
  // ReportedByRemote), which the send told instead of sending.
  unsigned unreachable = 0;
};

class DatagramSends {
 public:
  static constexpr unsigned kSize = DatagramReceipt::kSize;

  DatagramSends() = default;
  DatagramSends(const DatagramSends&) = delete;
  DatagramSends& operator=(const DatagramSends&) = delete;

  bool Full() const { return count_ == kSize; }
  bool Empty() const { return count_ == 0; }
  // Queues one datagram: `head` (may be empty) then `payload`, to `to`
  // (null on a connected socket), leaving from `from` (null: the system's
  // choice). What the pointers name must live until the flush.
  void Add(std::span<const char> head, std::span<const char> payload,
           const sockops::SocketAddress* to, const LocalAddress* from, int socketFamily);
  // Sends what is queued on `fd` and empties the queue.
  SendOutcome Flush(int fd);

 private:
  struct Slot {
    std::array<iovec, 2> vectors{};
    std::size_t payload = 0;
    alignas(cmsghdr) std::array<std::byte, kDatagramControlRoom> control{};
  };
  std::array<Slot, kSize> slots_{};
  std::array<mmsghdr, kSize> messages_{};
  unsigned count_ = 0;
};

}  // namespace kestro
