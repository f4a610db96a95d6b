#pragma once
// RelayJob: one relay session together with whatever owns its two sockets,
// handed whole to a relay loop (relay_loop_thread.h). The loop owns the job
// while it serves it, and gives it back through Released once it is done
// with it, so that no thread need wait for the relay meanwhile.

#include <memory>

#include "net/conn/relay_session.h"

namespace kestro {

class RelayJob {
 public:
  RelayJob() = default;
  virtual ~RelayJob() = default;
  RelayJob(const RelayJob&) = delete;
  RelayJob& operator=(const RelayJob&) = delete;

  virtual RelaySession& Session() = 0;

  enum class LetGo {
    kOver,  // the loop served the session to its end
    // The system would not watch the session's sockets: it is not over,
    // and must be served to its end elsewhere.
    kServeElsewhere,
  };
  // How a loop gives a job back, on the loop's thread: ownership goes to
  // the job's own Released.
  static void GiveBack(std::unique_ptr<RelayJob> job, LetGo how) {
    RelayJob& self = *job;
    self.Released(std::move(job), how);
  }

 protected:
  // `self` is this job. Runs on a loop's thread, so it must not block: it
  // passes the job on to where its end may take its time.
  virtual void Released(std::unique_ptr<RelayJob> self, LetGo how) = 0;
};

}  // namespace kestro
