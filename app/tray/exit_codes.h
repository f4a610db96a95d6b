#pragma once
// The tray program's exit codes. It ends with 0 after Exit and after a
// failure that escapes start-up; only the two desktop checks end it with a
// code that tells a script why it could not start.

namespace kestro {

inline constexpr int ExitNoDisplay = 2;
inline constexpr int ExitNoNotificationArea = 3;

}  // namespace kestro
