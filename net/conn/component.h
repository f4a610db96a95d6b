#pragma once
// The base of every network object. TIdBaseComponent is a plain component;
// TIdComponent adds the status and work notifications and holds one use of
// the process's socket stack for as long as it lives.
//
// Notifications fire synchronously on the thread that does the work, so a
// handler may run on any thread. An exception thrown by a handler passes into
// the operation that fired it.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "platform/component.h"
#include "platform/format.h"

namespace kestro {

class TIdBaseComponent : public Component {
 public:
  using Component::Component;
};

enum class TIdStatus {
  stResolving,
  stConnecting,
  stConnected,
  stDisconnecting,
  stDisconnected,
  stText
};
enum class TWorkMode { wkRead, wkWrite };

// The format text of each status.
const char* StatusText(TIdStatus status);

class TIdComponent;
using TIdStatusEvent =
    std::function<void(TIdComponent& sender, TIdStatus status, const std::string& text)>;
using TWorkBeginEvent =
    std::function<void(TIdComponent& sender, TWorkMode mode, std::int32_t workCountMax)>;
// Receives the running total of the phase, not the increment.
using TWorkEvent =
    std::function<void(TIdComponent& sender, TWorkMode mode, std::int32_t workCount)>;
using TWorkEndEvent = std::function<void(TIdComponent& sender, TWorkMode mode)>;

class TIdComponent : public TIdBaseComponent {
 public:
  // Takes a use of the socket stack, creating it when this is the first
  // network component; if that fails the exception leaves the constructor
  // and no use is taken.
  explicit TIdComponent(Component* owner);
  ~TIdComponent() override;  // gives the use back; the last one destroys the stack

  TIdStatusEvent OnStatus;
  TWorkBeginEvent OnWorkBegin;
  TWorkEvent OnWork;
  TWorkEndEvent OnWorkEnd;

  // Formats the status text with `args` and fires OnStatus; formats nothing
  // when no handler is set.
  void ReportStatus(TIdStatus status, std::initializer_list<FormatArg> args);

  // Work phases per direction. Phases nest; only the outermost one fires
  // OnWorkBegin/OnWorkEnd, and CountWork outside any phase does nothing.
  virtual void StartWork(TWorkMode mode, std::int32_t workCountMax);
  virtual void CountWork(TWorkMode mode, std::int32_t count);
  virtual void FinishWork(TWorkMode mode);

  struct WorkRecord {
    std::int32_t WorkCount = 0;
    std::int32_t WorkCountMax = 0;
    std::int32_t Nesting = 0;
  };
  const WorkRecord& Work(TWorkMode mode) const { return work_[static_cast<int>(mode)]; }

 private:
  WorkRecord& Record(TWorkMode mode) { return work_[static_cast<int>(mode)]; }

  WorkRecord work_[2];
};

// Opens a work phase for its scope and closes it also when an exception
// leaves the scope.
class WorkPhase {
 public:
  WorkPhase(TIdComponent& component, TWorkMode mode, std::int32_t workCountMax)
      : component_(component), mode_(mode) {
    component_.StartWork(mode_, workCountMax);
  }
  ~WorkPhase() { component_.FinishWork(mode_); }
  WorkPhase(const WorkPhase&) = delete;
  WorkPhase& operator=(const WorkPhase&) = delete;

 private:
  TIdComponent& component_;
  TWorkMode mode_;
};

}  // namespace kestro
