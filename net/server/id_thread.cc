#include "net/server/id_thread.h"

#include <exception>
#include <utility>

namespace kestro {

TIdThread::TIdThread(bool createHalted) : TThread(createHalted), stopped_(createHalted) {}

TIdThread::~TIdThread() {
  FinishBeforeDestruction();
  std::unique_ptr<TIdThreadAttachment> attachment = std::move(Attachment);
  attachment.reset();
}

void TIdThread::ResetForReuse() {
  Attachment.reset();
  endingErrorText_.clear();
  stopped_.store(true);
}

void TIdThread::Launch() {
  if (!Halted()) return;
  stopped_.store(false);
  Resume();
}

void TIdThread::Halt() {
  if (Halted()) return;
  RequestEnd();
  stopped_.store(true);
}

void TIdThread::HaltAndWait() {
  RequestEnd();
  stopped_.store(true);
  WaitForEnd();
}

void TIdThread::ResumeForNextWork() {
  TIdThread::ResetForReuse();  // a subclass's own state is its own to renew
  ClearEndRequest();
  stopped_.store(false);
}

void TIdThread::ThreadBody() {
  do {
    if (EndRequested() || !RunSteps()) return;
  } while (FollowOn());
}

bool TIdThread::RunSteps() {
  try {
    // WindUpStep runs after a failed step too; the step's failure is raised
    // again afterwards unless WindUpStep fails itself, whose failure then
    // ends the body instead.
    std::exception_ptr stepFailure;
    try {
      SetUpStep();
      while (!Halted()) WorkStep();
    } catch (...) {
      stepFailure = std::current_exception();
    }
    WindUpStep();
    if (stepFailure) std::rethrow_exception(stepFailure);
    return true;
  } catch (const std::exception& failure) {
    EndWithError(failure.what());
  } catch (...) {
    EndWithError("Unknown failure in a worker thread.");
  }
  return false;
}

void TIdThread::EndWithError(std::string message) {
  endingErrorText_ = std::move(message);
  RequestEnd();
}

}  // namespace kestro
