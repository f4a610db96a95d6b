#pragma once
// The hook at the top of every system-call wrapper and thread creation:
// KESTRO_FAULT_ERROR(Kind) is the error number the fault plan (fault_plan.h)
// fails this call of faults::Call::Kind with, or 0. Outside the
// fault-injection build it is the constant 0 and the plan is not even
// declared, so nothing of it reaches the programs, their debug information
// included.

#if defined(KESTRO_FAULT_INJECTION)
#include "platform/fault_plan.h"
#define KESTRO_FAULT_ERROR(call) (::kestro::faults::Injected(::kestro::faults::Call::call))
#else
#define KESTRO_FAULT_ERROR(call) 0
#endif
