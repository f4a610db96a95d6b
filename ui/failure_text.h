#pragma once
// The general failure handler's wording: what escapes an event handler is
// shown as its message, made into a sentence, under the application title.

#include <string>
#include <string_view>

namespace kestro {

// The application's title: the tray icon's tooltip and the caption of the
// general failure handler's box.
inline constexpr std::string_view ApplicationTitle = "Kestro Pro";

// The message with a full stop appended when its last character sorts
// after "." (byte codes compared unsigned); an empty message stays empty.
// So "List index out of bounds (2)" and "Done!" stay as they are, and
// "Connection refused" gets its full stop.
std::string GeneralFailureText(std::string_view message);

}  // namespace kestro
