/*
 * Moves datagrams in batches between a socket and fixed slots, and carries the local address of
 * each one along. On receipt, the kernel's control records become a LocalAddress; on sending,
 * WriteSource turns such an address back into a control record, so that a reply can leave from the
 * address the request came to. Sends are queued by Add and go out in Flush, which empties the
 * queue whatever happens and tells the result as counts.
 */
#include "net/stack/datagram_batch.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "net/stack/error_numbers.h"

namespace kestro {

std::string LocalAddress::IPText() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family_ == 0 || ::inet_ntop(family_, bytes_.data(), text, sizeof text) == nullptr) return {};
  return text;
}

// The interface is left out, so two link-local addresses that differ only in it hash alike.
std::size_t LocalAddress::Hash() const {
  std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a, as for a peer's record
  for (const std::uint8_t byte : bytes_) hash = (hash ^ byte) * 1099511628211ULL;
  return static_cast<std::size_t>(hash ^ static_cast<std::uint64_t>(family_));
}

LocalAddress LocalAddress::From(const msghdr& message) {
  LocalAddress address;
  // CMSG_NXTHDR takes a non-const header; it only reads it.
  auto& readable = const_cast<msghdr&>(message);
  for (cmsghdr* record = CMSG_FIRSTHDR(&readable); record != nullptr;
       record = CMSG_NXTHDR(&readable, record)) {
    if (record->cmsg_level == IPPROTO_IPV6 && record->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(record), sizeof info);
      address.family_ = AF_INET6;
      std::memcpy(address.bytes_.data(), &info.ipi6_addr, 16);
      // Only a link-local address needs its interface to be left from.
      address.interface_ =
          IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr) ? static_cast<int>(info.ipi6_ifindex) : 0;
      return address;
    }
    // There is no return here, unlike above: the loop goes on, and a later IPv6 record overwrites
    // this one. When both kinds are present, IPv6 wins in either order.
    if (record->cmsg_level == IPPROTO_IP && record->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(record), sizeof info);
      address.family_ = AF_INET;
      std::memcpy(address.bytes_.data(), &info.ipi_addr, 4);
    }
  }
  return address;
}

// Returns the bytes of `room` used, or 0 when no source can be named, and Add then sends without a
// control record. `room` must hold the CMSG_SPACE of the record.
std::size_t LocalAddress::WriteSource(int socketFamily, std::span<std::byte> room) const {
  if (family_ == 0) return 0;
  std::memset(room.data(), 0, room.size());
  auto* record = reinterpret_cast<cmsghdr*>(room.data());
  if (socketFamily == AF_INET6) {
    in6_pktinfo info{};
    if (family_ == AF_INET6) {
      std::memcpy(&info.ipi6_addr, bytes_.data(), 16);
    } else {
      // An IPv4 address told on an IPv6 socket: its mapped form.
      info.ipi6_addr.s6_addr[10] = 0xff;
      info.ipi6_addr.s6_addr[11] = 0xff;
      std::memcpy(&info.ipi6_addr.s6_addr[12], bytes_.data(), 4);
    }
    info.ipi6_ifindex = static_cast<unsigned>(interface_);
    record->cmsg_level = IPPROTO_IPV6;
    record->cmsg_type = IPV6_PKTINFO;
    // cmsg_len excludes the padding after the data, while the returned size includes it: with
    // 64-bit alignment, 36 and 40 for the 20 bytes of in6_pktinfo.
    record->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(record), &info, sizeof info);
    return CMSG_SPACE(sizeof info);
  }
  // An IPv6 address cannot be the source on an IPv4 socket.
  if (family_ != AF_INET) return 0;
  in_pktinfo info{};
  // On sending, the kernel takes the source from ipi_spec_dst, not from the ipi_addr that From
  // reads.
  std::memcpy(&info.ipi_spec_dst, bytes_.data(), 4);
  record->cmsg_level = IPPROTO_IP;
  record->cmsg_type = IP_PKTINFO;
  record->cmsg_len = CMSG_LEN(sizeof info);
  std::memcpy(CMSG_DATA(record), &info, sizeof info);
  return CMSG_SPACE(sizeof info);
}

static_assert(CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo)) <=
              kDatagramControlRoom);

DatagramReceipt::DatagramReceipt()
    : buffers_(std::make_unique_for_overwrite<char[]>(kSize * kRoom)) {}

// Fills slots from `first` on and leaves the earlier ones as they are. `limit` is cut to the slots
// left: with `first` at kSize - 2, a limit of 8 becomes 2. A count of zero or less is returned as
// it came.
int DatagramReceipt::Receive(int fd, unsigned first, unsigned limit) {
  if (first >= kSize) return 0;
  limit = std::min(limit, kSize - first);
  for (unsigned i = first; i < first + limit; ++i) {
    Slot& slot = slots_[i];
    slot.vector = iovec{buffers_.get() + i * kRoom, kRoom};
    msghdr& header = messages_[i].msg_hdr;
    // Set up anew for every call, since the kernel overwrites the name and control lengths with
    // what it used; a stale short length would cut the next datagram's address or records.
    header = msghdr{};
    header.msg_name = slot.from.Data();
    header.msg_namelen = *slot.from.LengthForFill();
    header.msg_iov = &slot.vector;
    header.msg_iovlen = 1;
    header.msg_control = slot.control.data();
    header.msg_controllen = slot.control.size();
    messages_[i].msg_len = 0;
  }
  const int count = sockops::ReceiveMessages(fd, &messages_[first], limit);
  for (int i = 0; i < count; ++i) {
    const unsigned at = first + static_cast<unsigned>(i);
    Slot& slot = slots_[at];
    const msghdr& header = messages_[at].msg_hdr;
    *slot.from.LengthForFill() = header.msg_namelen;
    slot.to = LocalAddress::From(header);
  }
  return count;
}

std::span<const char> DatagramReceipt::Data(unsigned i) const {
  return {buffers_.get() + i * kRoom, messages_[i].msg_len};
}

bool DatagramReceipt::Truncated(unsigned i) const {
  return (messages_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
}

bool ReportedByRemote(int error) {
  return error == kErrConnRefused || error == kErrHostUnreach || error == kErrNetUnreach ||
         error == kErrHostDown;
}

// Only the source address is copied, into the slot. The bytes of `head` and `payload` and the
// address `to` are pointed at, so they must stay valid until Flush. A slot must be free on entry.
void DatagramSends::Add(std::span<const char> head, std::span<const char> payload,
                        const sockops::SocketAddress* to, const LocalAddress* from,
                        int socketFamily) {
  Slot& slot = slots_[count_];
  msghdr& header = messages_[count_].msg_hdr;
  header = msghdr{};
  std::size_t vectors = 0;
  if (!head.empty()) slot.vectors[vectors++] = iovec{const_cast<char*>(head.data()), head.size()};
  // Added even when empty, so an empty payload still makes a datagram.
  slot.vectors[vectors++] = iovec{const_cast<char*>(payload.data()), payload.size()};
  slot.payload = payload.size();
  header.msg_iov = slot.vectors.data();
  header.msg_iovlen = vectors;
  if (to != nullptr) {
    header.msg_name = const_cast<sockaddr*>(to->Data());
    header.msg_namelen = to->Length();
  }
  if (from != nullptr) {
    if (const std::size_t used = from->WriteSource(socketFamily, slot.control); used != 0) {
      header.msg_control = slot.control.data();
      header.msg_controllen = used;
    }
  }
  ++count_;
}

// Each queued datagram ends up in either `sent` or `dropped`; `unreachable` counts a report and
// not a loss. Say 5 are queued: 2 go, a refusal is told, the retry fails as too large, and the
// last 2 go. That gives sent 4, dropped 1, unreachable 1.
SendOutcome DatagramSends::Flush(int fd) {
  SendOutcome outcome;
  bool toldUnreachable = false;
  unsigned next = 0;
  while (next < count_) {
    const int sent = sockops::SendMessages(fd, &messages_[next], count_ - next);
    if (sent > 0) {
      for (unsigned i = next; i < next + static_cast<unsigned>(sent); ++i) {
        outcome.bytes += static_cast<std::int64_t>(slots_[i].payload);
      }
      outcome.sent += static_cast<unsigned>(sent);
      next += static_cast<unsigned>(sent);
      continue;
    }
    if (sent == 0) {
      // Nothing sent and nothing told: what waits is lost rather than
      // tried without end.
      outcome.dropped += count_ - next;
      break;
    }
    const int error = sockops::LastError();
    // The flag covers the whole call: a second such error in one Flush drops the datagram at
    // `next`.
    if (ReportedByRemote(error) && !toldUnreachable) {
      // The error belonged to an earlier datagram, and is cleared by being
      // told: this one goes again, once.
      ++outcome.unreachable;
      toldUnreachable = true;
      continue;
    }
    if (error == kErrWouldBlock || error == kErrNoBufs) {
      // The socket's queue is full: what waits is lost, as a congested
      // network would lose it, and the relay goes on with other work.
      outcome.dropped += count_ - next;
      break;
    }
    // This datagram cannot go (too large for the path, no route now): it
    // alone is lost.
    ++outcome.dropped;
    ++next;
  }
  count_ = 0;
  return outcome;
}

}  // namespace kestro
