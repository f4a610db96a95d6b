#pragma once
// RelayPipe: the pipe through which a relay moves bytes from one socket to
// another inside the system (splice), without copying them through this
// process.
//
// A relay holds a pipe only while bytes wait in it for their receiver.
// Pipes are therefore lent out of one process-wide pool instead of kept per
// connection or per thread: an idle connection holds no pipe, and the
// descriptors that pipes take stay bounded by the transfers under way.
//
// Thread safe (the pool has a lock of its own).

#include <chrono>
#include <memory>

namespace kestro {

class RelayPipe {
 public:
  // Bytes one pipe holds: one socket read moves at most this much. Larger
  // than the copying relay's 32 KiB receive area, and small enough that the
  // pages of a pipe in use stay few.
  static constexpr int kCapacity = 256 * 1024;
  // Empty pipes the pool keeps for later transfers; more are closed.
  static constexpr int kPoolSize = 32;
  // A pipe the pool has kept this long unused is closed: an idle program
  // holds no pipe.
  static constexpr std::chrono::milliseconds kIdleTime{1000};

  // An empty pipe from the pool, or a new one; null when none can be made
  // (out of descriptors): the caller copies instead.
  static std::unique_ptr<RelayPipe> Take();
  // Back into the pool. Only an empty pipe may be given back: bytes left in
  // it would reach the next relay.
  static void GiveBack(std::unique_ptr<RelayPipe> pipe);
  // Closes the pipes the pool has kept unused for kIdleTime. Take and
  // GiveBack do it as they go; a relay loop that ends for want of work calls
  // it too, so that the last pipes go once the program has become idle.
  static void ReleaseIdle();
  static int PooledCount();

  ~RelayPipe();
  RelayPipe(const RelayPipe&) = delete;
  RelayPipe& operator=(const RelayPipe&) = delete;

  int ReadEnd() const { return fds_[0]; }
  int WriteEnd() const { return fds_[1]; }
  int Capacity() const { return capacity_; }

 private:
  RelayPipe() = default;

  int fds_[2] = {-1, -1};
  int capacity_ = 0;
};

}  // namespace kestro
