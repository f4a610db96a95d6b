// Request/reply client for bench/udp.py: CLIENTS UDP sockets, each connected
// to 127.0.0.1:PORT from a source port of its own (so a forwarder sees that
// many clients), each sending a 64-byte datagram and waiting for its echo
// before the next. A request without its echo after TIMEOUT_MS is counted
// lost and the next one goes out. Prints one JSON line: round trips in the
// measured window, p50/p99 of their times, lost, replies that came late or to
// the wrong client, empty datagrams, errors, the CPU time the client used in the window, and
// the datagrams sent and echoed over its whole run (warm-up included), which
// udp.py sets the forwarder's CPU time against.
//
//   udp_rr PORT CLIENTS SECONDS WARMUP_SECONDS TIMEOUT_MS THREADS
//
// The clients are spread over THREADS threads, each with its own epoll set.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kMessage = 64;
using Clock = std::chrono::steady_clock;

// Error and event counts by kind, merged from the threads at the end.
using Counts = std::map<std::string, long>;

void AddErrno(Counts& counts, const char* step, int err) {
  const char* name = strerrorname_np(err);
  ++counts[std::string(step) + " " + (name != nullptr ? name : std::to_string(err))];
}

double CpuSeconds() {
  rusage ru{};
  // RUSAGE_SELF cannot fail with a valid pointer; a zero result would only
  // show up as a client that seems to use no CPU.
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Window {
  Clock::time_point from;
  Clock::time_point to;
};

struct Tally {
  long round_trips = 0;  // completed inside the window
  long lost = 0;         // timed out inside the window
  long late = 0;         // an echo of a request already counted lost
  long foreign = 0;      // an echo of another client's request
  long empty = 0;        // an empty datagram, which the echo never sends
  long all_sent = 0;     // requests sent, warm-up included
  long all_echoed = 0;   // their echoes received, warm-up included
  std::vector<std::uint32_t> rtt_ns;
  Counts errors;
};

class Worker {
 public:
  Worker(int port, std::uint32_t first_index, int clients, Window window,
         std::chrono::milliseconds timeout)
      : window_(window), timeout_(timeout) {
    for (int i = 0; i < clients; ++i) {
      const int fd = Open(port);
      if (fd >= 0) clients_.push_back(Client{fd, first_index + static_cast<std::uint32_t>(i)});
    }
  }
  ~Worker() {
    for (Client& c : clients_) close(c.fd);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  std::size_t Clients() const { return clients_.size(); }

  Tally Run() {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
      AddErrno(tally_.errors, "epoll_create1", errno);
      return std::move(tally_);
    }
    for (Client& c : clients_) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &c;
      if (epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev) != 0) {
        AddErrno(tally_.errors, "epoll_ctl", errno);
        continue;
      }
      Send(c, Clock::now());
    }
    std::vector<epoll_event> events(clients_.size() + 1);
    auto next_scan = Clock::now();
    for (;;) {
      const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 2);
      if (n < 0 && errno != EINTR) {
        AddErrno(tally_.errors, "epoll_wait", errno);
        break;
      }
      const auto now = Clock::now();
      if (now >= window_.to) break;
      for (int i = 0; i < n; ++i) Receive(*static_cast<Client*>(events[i].data.ptr), now);
      if (now >= next_scan) {
        for (Client& c : clients_) {
          if (now - c.sent_at < timeout_) continue;
          if (c.sent_at >= window_.from) ++tally_.lost;
          Send(c, now);
        }
        next_scan = now + std::chrono::milliseconds(1);
      }
    }
    close(ep);
    return std::move(tally_);
  }

 private:
  struct Client {
    int fd;
    std::uint32_t index;
    std::uint64_t seq = 0;
    Clock::time_point sent_at{};
  };

  int Open(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      AddErrno(tally_.errors, "socket", errno);
      return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // connect() gives each client a source port of its own and makes the
    // kernel drop datagrams from any other address.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      AddErrno(tally_.errors, "connect", errno);
      close(fd);
      return -1;
    }
    return fd;
  }

  void Send(Client& c, Clock::time_point now) {
    ++c.seq;
    char buf[kMessage] = {};
    std::memcpy(buf, &c.index, sizeof c.index);
    std::memcpy(buf + 8, &c.seq, sizeof c.seq);
    c.sent_at = now;
    ++tally_.all_sent;
    const ssize_t n = send(c.fd, buf, kMessage, 0);
    if (n == static_cast<ssize_t>(kMessage)) return;
    // The request is gone either way; its time-out sends the next one.
    if (n < 0)
      AddErrno(tally_.errors, "send", errno);
    else
      ++tally_.errors["short send"];
  }

  void Receive(Client& c, Clock::time_point now) {
    for (;;) {
      char buf[kMessage + 1];
      const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        // ECONNREFUSED: an ICMP port unreachable came back, for instance
        // while a forking forwarder had no socket bound to the port.
        AddErrno(tally_.errors, "recv", errno);
        continue;
      }
      if (n == 0) {
        ++tally_.empty;
        continue;
      }
      if (n != static_cast<ssize_t>(kMessage)) {
        ++tally_.errors["echo of the wrong size"];
        continue;
      }
      std::uint32_t index = 0;
      std::uint64_t seq = 0;
      std::memcpy(&index, buf, sizeof index);
      std::memcpy(&seq, buf + 8, sizeof seq);
      if (index != c.index) {
        ++tally_.foreign;
        continue;
      }
      if (seq != c.seq) {
        ++tally_.late;
        continue;
      }
      ++tally_.all_echoed;
      if (c.sent_at >= window_.from) {
        ++tally_.round_trips;
        tally_.rtt_ns.push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - c.sent_at).count()));
      }
      Send(c, now);
    }
  }

  Window window_;
  std::chrono::milliseconds timeout_;
  std::vector<Client> clients_;
  Tally tally_;
};

std::string Json(const Counts& counts) {
  std::string out = "{";
  for (const auto& [kind, count] : counts) {
    if (out.size() > 1) out += ", ";
    out += "\"" + kind + "\": " + std::to_string(count);
  }
  return out + "}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s PORT CLIENTS SECONDS WARMUP_SECONDS TIMEOUT_MS THREADS\n",
                 argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int clients = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  const double warmup = std::atof(argv[4]);
  const std::chrono::milliseconds timeout(std::atoi(argv[5]));
  const int threads = std::max(1, std::min(std::atoi(argv[6]), clients));

  const auto start = Clock::now();
  Window window;
  window.from =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
  window.to = window.from +
              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::unique_ptr<Worker>> workers;
  std::size_t opened = 0;
  for (int t = 0; t < threads; ++t) {
    const int first = clients * t / threads;
    const int count = clients * (t + 1) / threads - first;
    workers.push_back(
        std::make_unique<Worker>(port, static_cast<std::uint32_t>(first), count, window, timeout));
    opened += workers.back()->Clients();
  }
  std::vector<Tally> tallies(workers.size());
  std::vector<std::thread> running;
  for (std::size_t t = 0; t < workers.size(); ++t)
    running.emplace_back([&, t] { tallies[t] = workers[t]->Run(); });
  std::this_thread::sleep_until(window.from);
  const double cpu_from = CpuSeconds();
  for (std::thread& t : running) t.join();
  const double cpu = CpuSeconds() - cpu_from;

  Tally all;
  for (Tally& t : tallies) {
    all.round_trips += t.round_trips;
    all.lost += t.lost;
    all.late += t.late;
    all.foreign += t.foreign;
    all.empty += t.empty;
    all.all_sent += t.all_sent;
    all.all_echoed += t.all_echoed;
    all.rtt_ns.insert(all.rtt_ns.end(), t.rtt_ns.begin(), t.rtt_ns.end());
    for (const auto& [kind, count] : t.errors) all.errors[kind] += count;
  }
  std::sort(all.rtt_ns.begin(), all.rtt_ns.end());
  auto percentile = [&](std::size_t pct) {
    if (all.rtt_ns.empty()) return -1.0;
    const std::size_t i = std::min(all.rtt_ns.size() - 1, all.rtt_ns.size() * pct / 100);
    return all.rtt_ns[i] / 1000.0;
  };
  std::printf(
      "{\"clients\": %zu, \"round_trips\": %ld, \"seconds\": %.6f, \"p50_us\": %.2f, "
      "\"p99_us\": %.2f, \"lost\": %ld, \"late\": %ld, \"foreign\": %ld, \"empty\": %ld, "
      "\"all_sent\": %ld, "
      "\"all_echoed\": %ld, \"cpu_seconds\": %.6f, \"errors\": %s}\n",
      opened, all.round_trips, seconds, percentile(50), percentile(99), all.lost, all.late,
      all.foreign, all.empty, all.all_sent, all.all_echoed, cpu, Json(all.errors).c_str());
  return 0;
}
