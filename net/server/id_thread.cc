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

void TIdThread::ThreadBody() {
  if (EndRequested()) return;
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
  } catch (const std::exception& failure) {
    EndWithError(failure.what());
  } catch (...) {
    EndWithError("Unknown failure in a worker thread.");
  }
}

void TIdThread::EndWithError(std::string message) {
  endingErrorText_ = std::move(message);
  RequestEnd();
}

}  // namespace kestro
