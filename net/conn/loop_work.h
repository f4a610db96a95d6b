#pragma once
// LoopWork: work a relay loop serves beside relayed connections, such as a
// UDP mapping with all its sessions: one descriptor the loop watches for
// input (an epoll set of the work's own, which gathers its sockets), and
// what to do when it has some. Handed whole to a loop, which owns it until
// the work says it is over, and then gives it back through Released.

#include <memory>

namespace kestro {

class LoopWork {
 public:
  LoopWork() = default;
  virtual ~LoopWork() = default;
  LoopWork(const LoopWork&) = delete;
  LoopWork& operator=(const LoopWork&) = delete;

  // Watched for input for as long as the loop holds the work.
  virtual int Fd() const = 0;
  // Serves what waits, without blocking; true once the work is over.
  virtual bool Serve() = 0;

  // How a loop gives the work back, on the loop's thread.
  static void GiveBack(std::unique_ptr<LoopWork> work) {
    LoopWork& self = *work;
    self.Released(std::move(work));
  }

 protected:
  // `self` is this work. Runs on the loop's thread: it must not block.
  virtual void Released(std::unique_ptr<LoopWork> self) = 0;
};

}  // namespace kestro
