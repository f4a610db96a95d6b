#pragma once
// Which characters a key press types, in the sense of the settings window's
// key handlers: Enter and backspace are characters; Tab, Esc and Delete
// move the focus, press Cancel or edit, and are none. A key that the field
// takes as an editing command (copy, cut, paste, select all, undo, redo,
// word and line deletion) types nothing, and neither does any key held with
// Ctrl alone, which the field never inserts. Every other key types its text,
// whatever modifier is held: the field inserts Alt+x and Meta+x as "x", so
// the handlers must see them.

#include <string>

class QKeyEvent;

namespace kestro {

std::u32string TypedCharacters(const QKeyEvent& event);

}  // namespace kestro
