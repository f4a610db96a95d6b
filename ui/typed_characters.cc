#include "ui/typed_characters.h"

#include <QKeyEvent>
#include <QKeySequence>

#include "ui/settings_logic.h"

namespace kestro {

namespace {

// The line edit's own editing commands; the field handles them before it
// would insert any text, so they never reach the filter.
constexpr QKeySequence::StandardKey EditingCommands[] = {
    QKeySequence::Copy,
    QKeySequence::Cut,
    QKeySequence::Paste,
    QKeySequence::SelectAll,
    QKeySequence::Deselect,
    QKeySequence::Undo,
    QKeySequence::Redo,
    QKeySequence::DeleteStartOfWord,
    QKeySequence::DeleteEndOfWord,
    QKeySequence::DeleteEndOfLine,
    QKeySequence::DeleteCompleteLine,
};

bool IsEditingCommand(const QKeyEvent& event) {
  for (const QKeySequence::StandardKey command : EditingCommands) {
    if (event.matches(command)) return true;
  }
  return false;
}

// Modifiers that choose a character rather than a command.
constexpr Qt::KeyboardModifiers CharacterModifiers =
    Qt::ShiftModifier | Qt::KeypadModifier | Qt::GroupSwitchModifier;

}  // namespace

std::u32string TypedCharacters(const QKeyEvent& event) {
  if (IsEditingCommand(event)) return {};
  const Qt::KeyboardModifiers commands = event.modifiers() & ~CharacterModifiers;
  // Ctrl alone (with or without Shift) is a command the field never turns
  // into text; Ctrl with Alt is AltGr on some keyboards and does type.
  if (commands == Qt::ControlModifier) return {};
  switch (event.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return commands ? std::u32string() : std::u32string(1, EnterKey);
    case Qt::Key_Backspace:
      return commands ? std::u32string() : std::u32string(1, BackspaceKey);
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Escape:
    case Qt::Key_Delete:
      return {};
    default:
      break;
  }
  std::u32string typed;
  for (const char32_t c : event.text().toUcs4()) typed.push_back(c);
  return typed;
}

}  // namespace kestro
