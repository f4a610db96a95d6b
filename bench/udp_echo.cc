// UDP echo backend for bench/udp.py: one socket on HOST:PORT, each datagram
// sent back to the address it came from, whole. Written in C++ and batched
// with recvmmsg/sendmmsg so that the backend is not what limits a forwarder;
// prints "ready" once bound.
//
//   udp_echo HOST PORT
//
// One thread: the relays under test serve a few hundred thousand datagrams a
// second at most on this machine, and a batch of up to 64 per system call
// keeps one core well ahead of that.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kBatch = 64;
constexpr std::size_t kMaxDatagram = 65536;

struct Batch {
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  std::array<sockaddr_in, kBatch> peers{};
  std::array<std::array<char, kMaxDatagram>, kBatch> bufs{};

  void Arm() {
    for (int i = 0; i < kBatch; ++i) {
      iovs[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &peers[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_len = 0;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("socket");
    return 1;
  }
  // A deep receive queue: a burst from a forwarder is echoed, not dropped here.
  const int buf = 8 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf) != 0) {
    std::perror("setsockopt SO_RCVBUF/SO_SNDBUF");
    return 1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s\n", argv[1]);
    return 2;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("bind");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  static Batch batch;  // 4 MiB of buffers: not on the stack
  for (;;) {
    batch.Arm();
    const int n = recvmmsg(fd, batch.msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("recvmmsg");
      return 1;
    }
    // The reply is the datagram as it came, to the address it came from.
    // Empty datagrams get none: the bench's clients never send one, but
    // rinetd sends one upstream as it opens each session, and reads an empty
    // datagram back as the end of the session, as it would a TCP stream's.
    int kept = 0;
    for (int i = 0; i < n; ++i) {
      if (batch.msgs[i].msg_len == 0) continue;
      batch.peers[kept] = batch.peers[i];
      batch.iovs[kept] = {batch.bufs[i].data(), batch.msgs[i].msg_len};
      batch.msgs[kept].msg_hdr.msg_namelen = batch.msgs[i].msg_hdr.msg_namelen;
      batch.msgs[kept].msg_hdr.msg_flags = 0;
      ++kept;
    }
    int done = 0;
    while (done < kept) {
      const int sent =
          sendmmsg(fd, batch.msgs.data() + done, static_cast<unsigned>(kept - done), 0);
      if (sent < 0) {
        if (errno == EINTR) continue;
        // A peer gone (ICMP unreachable reported here as ECONNREFUSED) or a
        // full queue loses this one reply, as a real UDP server would;
        // skip it and go on with the rest of the batch.
        ++done;
        continue;
      }
      done += sent;
    }
  }
}
