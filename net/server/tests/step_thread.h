#pragma once
// Test threads: StepThread counts its steps and runs hooks the test gives it;
// ProbeAttachment reports its own destruction.

#include <atomic>
#include <functional>

#include "net/server/id_thread.h"
#include "tests/support/sync.h"

namespace kestro::test_support {

class StepThread;

// Everything a StepThread does, kept outside it so that the test can still
// read it after the thread has destroyed itself.
struct StepLog {
  std::function<void(StepThread&)> onSetUp;
  std::function<void(StepThread&)> onWork;
  std::function<void(StepThread&)> onWindUp;

  Counter setUps;
  Counter works;
  Counter windUps;
  Event destroyed;
  std::atomic<bool> destroyedOnOwnThread{false};
};

class StepThread : public TIdThread {
 public:
  StepThread(bool createHalted, StepLog* log) : TIdThread(createHalted), log_(log) {}
  ~StepThread() override {
    FinishBeforeDestruction();  // the steps use log_ until the body returns
    log_->destroyedOnOwnThread = IsCallingThread();
    log_->destroyed.Set();
  }

 protected:
  void SetUpStep() override {
    log_->setUps.Add();
    if (log_->onSetUp) log_->onSetUp(*this);
  }
  void WorkStep() override {
    log_->works.Add();
    if (log_->onWork) log_->onWork(*this);
  }
  void WindUpStep() override {
    log_->windUps.Add();
    if (log_->onWindUp) log_->onWindUp(*this);
  }

 private:
  StepLog* log_;
};

// What a ProbeAttachment saw when it was destroyed.
struct AttachmentLog {
  Event destroyed;
  std::atomic<bool> fieldClearedFirst{false};
  std::atomic<bool> onOwnersThread{false};
  std::atomic<int> ownerWindUpsAtDestruction{-1};
};

class ProbeAttachment : public TIdThreadAttachment {
 public:
  ProbeAttachment(const TIdThread* owner, AttachmentLog* log, StepLog* steps = nullptr)
      : owner_(owner), log_(log), steps_(steps) {}
  ~ProbeAttachment() override {
    // The owner is inside its destructor; its fields are still there.
    log_->fieldClearedFirst = owner_->Attachment == nullptr;
    log_->onOwnersThread = owner_->IsCallingThread();
    if (steps_ != nullptr) {
      log_->ownerWindUpsAtDestruction = steps_->windUps.Value();
    }
    log_->destroyed.Set();
  }

 private:
  const TIdThread* owner_;
  AttachmentLog* log_;
  StepLog* steps_;
};

}  // namespace kestro::test_support
