// Many-busy-connections client for bench/run.py: N connections to one port,
// each sending a 64-byte request and waiting for its 64-byte echo, as fast as
// it can. Prints one JSON line with the round trips completed in the measured
// window, the errors, and the CPU time the client itself used, so that the
// reader can check that the client was not the bottleneck.
//
//   busy_client PORT CONNECTIONS SECONDS [epoll|threads] [WARMUP_SECONDS]
//
// It is written in C++ and compiled by run.py at the start of a run because a
// Python client would cap the rate well below what the forwarders reach.
// "epoll" serves every connection from one thread; "threads" runs one
// blocking thread per connection. run.py uses epoll by default: it needs half
// the CPU per round trip or less, and it does not win CPU time from the
// forwarder on a small machine merely by having 50 runnable threads.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kMessage = 64;
using Clock = std::chrono::steady_clock;

// Error counts by kind, shared by the threads of the "threads" mode.
class Errors {
 public:
  void Add(const std::string& kind) {
    std::lock_guard lock(mutex_);
    ++counts_[kind];
  }
  void AddErrno(const char* step, int err) {
    const char* name = strerrorname_np(err);
    Add(std::string(step) + " " + (name != nullptr ? name : std::to_string(err)));
  }
  std::string Json() {
    std::lock_guard lock(mutex_);
    std::string out = "{";
    for (const auto& [kind, count] : counts_) {
      if (out.size() > 1) out += ", ";
      out += "\"" + kind + "\": " + std::to_string(count);
    }
    return out + "}";
  }

 private:
  std::mutex mutex_;
  std::map<std::string, long> counts_;
};

double CpuSeconds() {
  rusage ru{};
  // RUSAGE_SELF cannot fail with a valid pointer; a zero result would only
  // show up as a client that seems to use no CPU.
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int Connect(int port, Errors& errors) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    errors.AddErrno("socket", errno);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    errors.AddErrno("connect", errno);
    close(fd);
    return -1;
  }
  // A forwarder that stops answering must end the run, not hang it.
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return fd;
}

// The request of connection `index`, round `round`: unique per connection and
// per round, so that a reply mixed up between connections or rounds is seen.
void FillRequest(char* buf, std::uint64_t index, std::uint64_t round) {
  for (std::size_t i = 0; i < kMessage; i += 16) {
    std::memcpy(buf + i, &index, 8);
    std::memcpy(buf + i + 8, &round, 8);
  }
}

// Phases shared with the workers: warm-up (not counted), measured, stop.
enum Phase : int { kWarmup, kMeasure, kStop };

struct Result {
  long requests = 0;      // in the measured window
  long all_requests = 0;  // warm-up included
  double seconds = 0;
  double cpu = 0;
};

class EpollClient {
 public:
  EpollClient(const std::vector<int>& fds, Errors& errors) : errors_(errors) {
    for (std::size_t i = 0; i < fds.size(); ++i) conns_.push_back(Conn{fds[i], i});
    alive_ = conns_.size();
  }
  ~EpollClient() {
    for (Conn& c : conns_) Drop(c);
  }
  EpollClient(const EpollClient&) = delete;
  EpollClient& operator=(const EpollClient&) = delete;

  Result Run(double warmup, double seconds) {
    Result result;
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
      errors_.AddErrno("epoll_create1", errno);
      return result;
    }
    for (Conn& c : conns_) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &c;
      if (epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev) != 0) {
        errors_.AddErrno("epoll_ctl", errno);
        Drop(c);
        continue;
      }
      Send(c);
    }
    const auto start = Clock::now();
    const auto measure_from = start + std::chrono::duration<double>(warmup);
    const auto measure_to = measure_from + std::chrono::duration<double>(seconds);
    Phase phase = kWarmup;
    double cpu_from = 0;
    auto measured_at = measure_from;
    auto last_progress = start;
    std::vector<epoll_event> events(conns_.size() + 1);
    while (alive_ > 0) {
      const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
      if (n < 0 && errno != EINTR) {
        errors_.AddErrno("epoll_wait", errno);
        break;
      }
      const auto now = Clock::now();
      if (phase == kWarmup && now >= measure_from) {
        phase = kMeasure;
        measured_at = now;
        cpu_from = CpuSeconds();
        completed_ = 0;
      }
      if (phase == kMeasure && now >= measure_to) {
        result.requests = completed_;
        result.all_requests = all_completed_;
        result.seconds = std::chrono::duration<double>(now - measured_at).count();
        result.cpu = CpuSeconds() - cpu_from;
        break;
      }
      if (n > 0) {
        last_progress = now;
      } else if (now - last_progress > std::chrono::seconds(5)) {
        errors_.Add("no reply for 5 s");
        break;
      }
      for (int i = 0; i < n; ++i) Serve(ep, *static_cast<Conn*>(events[i].data.ptr), events[i]);
    }
    close(ep);
    return result;
  }

 private:
  struct Conn {
    int fd;
    std::uint64_t index;
    std::uint64_t round = 0;
    char request[kMessage]{};
    char reply[kMessage]{};
    std::size_t sent = 0;
    std::size_t received = 0;
  };

  void Send(Conn& c) {
    if (c.sent == 0) FillRequest(c.request, c.index, c.round);
    while (c.sent < kMessage) {
      const ssize_t n = send(c.fd, c.request + c.sent, kMessage - c.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A 64-byte request into an empty send buffer does not block; if it
        // ever did, the 5-second send timeout reports it.
        errors_.AddErrno("send", errno);
        Drop(c);
        return;
      }
      c.sent += static_cast<std::size_t>(n);
    }
  }

  void Serve(int ep, Conn& c, const epoll_event& ev) {
    if (c.fd < 0) return;
    if ((ev.events & (EPOLLIN | EPOLLERR | EPOLLHUP)) == 0) return;
    const ssize_t n = recv(c.fd, c.reply + c.received, kMessage - c.received, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      errors_.AddErrno("recv", errno);
      epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
      Drop(c);
      return;
    }
    if (n == 0) {
      errors_.Add("closed by the far end");
      epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
      Drop(c);
      return;
    }
    c.received += static_cast<std::size_t>(n);
    if (c.received < kMessage) return;
    if (std::memcmp(c.reply, c.request, kMessage) != 0) {
      errors_.Add("wrong echo");
      epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
      Drop(c);
      return;
    }
    ++completed_;
    ++all_completed_;
    ++c.round;
    c.sent = 0;
    c.received = 0;
    Send(c);
  }

  void Drop(Conn& c) {
    if (c.fd < 0) return;
    close(c.fd);
    c.fd = -1;
    --alive_;
  }

  Errors& errors_;
  std::vector<Conn> conns_;
  long completed_ = 0;
  long all_completed_ = 0;
  std::size_t alive_ = 0;
};

Result RunThreads(const std::vector<int>& fds, Errors& errors, double warmup, double seconds) {
  std::atomic<int> phase{kWarmup};
  std::atomic<long> completed{0};
  std::atomic<long> all_completed{0};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    threads.emplace_back([&, fd = fds[i], index = static_cast<std::uint64_t>(i)] {
      char request[kMessage];
      char reply[kMessage];
      long mine = 0;
      long all_mine = 0;
      for (std::uint64_t round = 0; phase.load(std::memory_order_relaxed) != kStop; ++round) {
        FillRequest(request, index, round);
        const ssize_t sent = send(fd, request, kMessage, MSG_NOSIGNAL);
        if (sent != static_cast<ssize_t>(kMessage)) {
          // A blocking send of 64 bytes is only cut short by an error.
          if (sent < 0)
            errors.AddErrno("send", errno);
          else
            errors.Add("short send");
          break;
        }
        std::size_t got = 0;
        ssize_t n = 1;
        while (got < kMessage && n > 0) {
          n = recv(fd, reply + got, kMessage - got, 0);
          if (n < 0 && errno == EINTR)
            n = 1;
          else if (n > 0)
            got += static_cast<std::size_t>(n);
        }
        if (got < kMessage) {
          if (n == 0)
            errors.Add("closed by the far end");
          else
            errors.AddErrno("recv", errno);
          break;
        }
        if (std::memcmp(reply, request, kMessage) != 0) {
          errors.Add("wrong echo");
          break;
        }
        // Only replies completed inside the measured window count.
        if (phase.load(std::memory_order_relaxed) == kMeasure) ++mine;
        ++all_mine;
      }
      completed.fetch_add(mine);
      all_completed.fetch_add(all_mine);
      close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  const double cpu_from = CpuSeconds();
  const auto from = Clock::now();
  phase = kMeasure;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  phase = kStop;
  Result result;
  result.seconds = std::chrono::duration<double>(Clock::now() - from).count();
  result.cpu = CpuSeconds() - cpu_from;
  for (std::thread& t : threads) t.join();
  result.requests = completed.load();
  result.all_requests = all_completed.load();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT CONNECTIONS SECONDS [epoll|threads] [WARMUP_SECONDS]\n",
                 argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  const std::string mode = argc > 4 ? argv[4] : "epoll";
  const double warmup = argc > 5 ? std::atof(argv[5]) : 0.5;
  if (mode != "epoll" && mode != "threads") {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  Errors errors;
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = Connect(port, errors);
    if (fd >= 0) fds.push_back(fd);
  }
  Result result;
  if (!fds.empty()) {
    if (mode == "epoll") {
      EpollClient client(fds, errors);
      result = client.Run(warmup, seconds);
    } else {
      result = RunThreads(fds, errors, warmup, seconds);
    }
  }
  std::printf(
      "{\"mode\": \"%s\", \"connections\": %zu, \"requests\": %ld, \"all_requests\": %ld, "
      "\"seconds\": %.6f, \"cpu_seconds\": %.6f, \"errors\": %s}\n",
      mode.c_str(), fds.size(), result.requests, result.all_requests, result.seconds, result.cpu,
      errors.Json().c_str());
  return 0;
}
