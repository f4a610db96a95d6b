#pragma once
// Which characters a key press types, in the sense of the settings window's
// key handlers: Enter and backspace are characters; Tab, Esc and Delete
// move the focus, press Cancel or edit, and are none; a key held with Ctrl,
// Alt or Meta is a command (copy, paste, a mnemonic) and types nothing.

#include <string>

class QKeyEvent;

namespace kestro {

std::u32string TypedCharacters(const QKeyEvent& event);

}  // namespace kestro
