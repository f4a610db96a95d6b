#include "ui/typed_characters.h"

#include <QKeyEvent>

#include "ui/settings_logic.h"

namespace kestro {

std::u32string TypedCharacters(const QKeyEvent& event) {
  if (event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return {};
  switch (event.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return std::u32string(1, EnterKey);
    case Qt::Key_Backspace:
      return std::u32string(1, BackspaceKey);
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
