#pragma once
// Exceptions must never cross Qt's event loop. Every event handler of the
// program, in the windows and in the tray, runs through RunGuarded: what
// escapes the handler is shown by the general failure handler (its message
// made into a sentence, the application title as caption, an error icon)
// and the program goes on.

#include <exception>
#include <utility>

namespace kestro {

// Shows the failure's message in a modal box; never raises.
void ShowGeneralFailure(const std::exception_ptr& failure) noexcept;

// Runs the handler; false when it raised, after the failure was shown.
template <class Handler>
bool RunGuarded(Handler&& handler) noexcept {
  try {
    std::forward<Handler>(handler)();
    return true;
  } catch (...) {
    ShowGeneralFailure(std::current_exception());
    return false;
  }
}

// The handler wrapped for a signal connection.
template <class Handler>
auto Guarded(Handler handler) {
  return [handler = std::move(handler)]() mutable noexcept { RunGuarded(handler); };
}

}  // namespace kestro
