#pragma once
// Test peers on 127.0.0.1 (or ::1) built on plain sockets, independent of the code
// under test: a client, an echo server and a scriptable server.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestro::testing {

// A connected client socket with blocking calls bounded by a receive
// time-out, so a broken relay fails the test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(int port, int timeoutMs = 20000);
  // The same to `ip` (IPv4 or IPv6) instead of 127.0.0.1.
  RawClient(const std::string& ip, int port, int timeoutMs = 20000);
  // The same from the local address `from` (127.0.0.2: another loopback
  // client for rules about addresses).
  RawClient(const std::string& ip, int port, const std::string& from, int timeoutMs = 20000);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  void Send(const std::string& bytes);
  // Reads until `count` bytes have come or the connection ends.
  std::string Receive(std::size_t count);
  // Reads until the other side closes; true when it did within the time-out.
  bool ReadUntilClosed(std::string* rest = nullptr);
  void ShutdownSend();
  void Reset();  // closes with a reset (linger 0)
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Accepts connections and hands each to `serve` on a thread of its own.
// The connection's socket is closed when `serve` returns.
class ScriptedServer {
 public:
  using Serve = std::function<void(int fd)>;
  // `ip` may be an IPv6 address; an IPv6 server takes IPv6 connections only.
  explicit ScriptedServer(Serve serve, const char* ip = "127.0.0.1", int port = 0);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  void AcceptLoop();

  Serve serve_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

// Echoes everything back until the client closes.
std::unique_ptr<ScriptedServer> MakeEchoServer(const char* ip = "127.0.0.1", int port = 0);
// Whether this machine can listen on ::1 (tests of IPv6 skip without it).
bool HasIPv6Loopback();

// A port where nothing listens, free on all addresses, that this process
// may bind later: it lies outside the range the system hands out for
// outgoing connections, and it is reserved under a lock file that other
// test processes honour, until this process ends.
int UnusedPort();

// The local port of the socket `fd`, of either family.
int LocalPortOf(int fd);
// The first of `count` consecutive ports reserved as UnusedPort's.
int FreePortRange(int count);

// `count` bytes of every value, the same for the same seed.
std::string RandomBytes(std::size_t count, unsigned seed);

// Number of threads and open descriptors of this process.
int ThreadCount();
// Whether the thread with the system's id `id` is still in the process. A
// joined thread may be, for a moment: its join returns when it has cleared
// its id, before the system lets go of it.
bool ThreadListed(int id);
int OpenDescriptorCount();
// Number of entries of a directory such as /proc/PID/fd; -1 when unreadable.
int CountDirectoryEntries(const std::string& directory);

// Waits for a condition that another thread makes true; false when it does
// not come true in time (a hang, not a measure of speed).
template <typename Condition>
bool Eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kestro::testing
