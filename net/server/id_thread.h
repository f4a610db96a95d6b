#pragma once
// TIdThread: a worker thread with a start/stop protocol of its own and a fixed
// body: SetUpStep once, WorkStep while the thread does not count as stopped,
// WindUpStep in every case; again from SetUpStep while the thread follows
// on, that is takes up new work itself instead of ending (FollowOn). A
// failure in any step ends the thread quietly; its message is kept in
// EndingErrorText.
//
// The thread counts as stopped (Halted) when its end was requested or its own
// stop flag is set. The stop flag starts as createHalted, Launch clears it and
// Halt sets it; both flags are atomic because other threads start and stop
// the thread while it reads them between steps. Stopping never interrupts a
// step; a step blocked in a socket wait ends when that wait returns.
//
// Threads that serve connections are created halted and started with Launch
// once their work is attached. A thread created not halted is made with
// NewThread<T>(false, ...) (see platform/thread.h).

#include <atomic>
#include <memory>
#include <string>

#include "net/server/id_thread_attachment.h"
#include "platform/thread.h"

namespace kestro {

class TIdThread : public TThread {
 public:
  explicit TIdThread(bool createHalted);
  // Waits for a running body to return, then destroys Attachment (the field
  // is cleared first), then the base ends and releases the OS thread.
  ~TIdThread() override;

  // Owned; destroyed with the thread.
  std::unique_ptr<TIdThreadAttachment> Attachment;

  // If the thread counts as stopped: clear the stop flag and open the gate.
  void Launch();
  // If the thread runs: request the end and set the stop flag. Does not wait.
  void Halt();
  // Requests the end, sets the stop flag and waits for the OS thread to end.
  virtual void HaltAndWait();
  bool Halted() const noexcept { return EndRequested() || stopped_.load(); }

  // The message of the failure that ended the body, empty if none did. Read
  // it once the thread has ended.
  const std::string& EndingErrorText() const noexcept { return endingErrorText_; }

 protected:
  void ThreadBody() final;

  // A thread handed out again starts clean: no Attachment, no ending
  // error, counted as stopped until it is launched.
  void ResetForReuse() override;

  virtual void SetUpStep() {}
  virtual void WorkStep() = 0;
  virtual void WindUpStep() {}
  // Called after WindUpStep when no step failed: true when the thread has
  // taken up new work itself (see ResumeForNextWork), and the steps run
  // again from SetUpStep.
  virtual bool FollowOn() { return false; }
  // Readies the thread for the steps of its next work, as parking and
  // launching would: no Attachment, no ending error, not counted as stopped.
  void ResumeForNextWork();

 private:
  // The steps once; false when one failed (the thread then ends).
  bool RunSteps();
  void EndWithError(std::string message);

  std::atomic<bool> stopped_;
  std::string endingErrorText_;
};

}  // namespace kestro
