/*
 * Builds status texts and fires the notifications of a network component, whose constructor and
 * destructor bracket one use of the socket stack. For each direction, StartWork, CountWork and
 * FinishWork share one record holding the nesting depth and running total.
 */
#include "net/conn/component.h"

#include "net/stack/global_stack.h"

namespace kestro {

const char* StatusText(TIdStatus status) {
  switch (status) {
    case TIdStatus::stResolving:
      return "Resolving hostname %s.";
    case TIdStatus::stConnecting:
      return "Connecting to %s.";
    case TIdStatus::stConnected:
      return "Connected.";
    case TIdStatus::stDisconnecting:
      return "Disconnecting from %s.";
    case TIdStatus::stDisconnected:
      return "Not connected.";
    case TIdStatus::stText:
      return "%s";
  }
  return "";
}

TIdComponent::TIdComponent(Component* owner) : TIdBaseComponent(nullptr) {
  // The stack use is taken before the component joins its owner, so a
  // failed creation leaves the owner untouched.
  AcquireGlobalStack();
  if (owner == nullptr) return;
  try {
    owner->InsertComponent(this);
  } catch (...) {
    // No destructor runs for an object whose constructor throws, so the use taken above must be
    // given back here.
    ReleaseGlobalStack();
    throw;
  }
}

TIdComponent::~TIdComponent() {
  ReleaseGlobalStack();
}

void TIdComponent::ReportStatus(TIdStatus status, std::initializer_list<FormatArg> args) {
  if (!OnStatus) return;
  OnStatus(*this, status, Format(StatusText(status), args));
}

void TIdComponent::StartWork(TWorkMode mode, std::int32_t workCountMax) {
  WorkRecord& record = Record(mode);
  // A nested start keeps the outer figures: starts with 100, then 40, leave WorkCountMax at 100.
  if (++record.Nesting == 1) {
    record.WorkCountMax = workCountMax;
    record.WorkCount = 0;
    if (OnWorkBegin) OnWorkBegin(*this, mode, workCountMax);
  }
}

void TIdComponent::CountWork(TWorkMode mode, std::int32_t count) {
  WorkRecord& record = Record(mode);
  if (record.Nesting < 1) return;
  // Nested phases add to the same total: counts of 10 and 5 report 10, then 15.
  record.WorkCount += count;
  if (OnWork) OnWork(*this, mode, record.WorkCount);
}

void TIdComponent::FinishWork(TWorkMode mode) {
  WorkRecord& record = Record(mode);
  // Fired before the decrement, so the handler still finds Nesting at 1.
  if (record.Nesting == 1 && OnWorkEnd) OnWorkEnd(*this, mode);
  --record.Nesting;
}

}  // namespace kestro
