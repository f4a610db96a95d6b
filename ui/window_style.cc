#include "ui/window_style.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace kestro {

QFont DesktopSansFont(int pixelSize, bool bold) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPixelSize(pixelSize);
  font.setBold(bold);
  return font;
}

void CenterOnScreen(QWidget& window) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  // The free area need not start at 0, 0, so its corner is added to the centred offset.
  const QRect area = screen->availableGeometry();
  window.move(area.x() + (area.width() - window.width()) / 2,
              area.y() + (area.height() - window.height()) / 2);
}

namespace {

// Font stretch in percent: from the font's normal width down to the
// narrowest width that fonts define.
constexpr int NormalWidth = 100;
constexpr int NarrowestWidth = QFont::ExtraCondensed;
constexpr int WidthStep = 4;

// What a text keeps clear of a label beside it, so that the two never read
// as one: about a word space.
constexpr int LabelGap = 4;

// In the same row: each box's middle is within the other's height. Boxes
// stacked one above the other may share a line of pixels; they are not in
// a row.
bool SideBySide(const QRect& a, const QRect& b) {
  const auto within = [](int y, const QRect& box) { return box.top() <= y && y <= box.bottom(); };
  return within(a.center().y(), b) && within(b.center().y(), a);
}

}  // namespace

int TextRoom(const QWidget& control) {
  // The boxes were laid out for a narrower font and some overlap their
  // neighbour on the right; a label there starts its text at its left edge.
  int room = control.width();
  const QRect box = control.geometry();
  const QWidget* parent = control.parentWidget();
  if (parent == nullptr) return room;
  for (const QLabel* next : parent->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
    const QRect other = next->geometry();
    if (next == &control || !SideBySide(box, other) || other.left() <= box.left()) continue;
    room = std::min(room, other.left() - box.left() - LabelGap);
  }
  return room;
}

bool TextOverflows(const QWidget& control) {
  if (const auto* label = qobject_cast<const QLabel*>(&control); label && label->wordWrap()) {
    return label->heightForWidth(label->width()) > label->height();
  }
  return control.sizeHint().width() > TextRoom(control);
}

void FitTextsToTheirBoxes(QWidget& window) {
  QList<QWidget*> controls;
  for (QLabel* label : window.findChildren<QLabel*>()) controls.append(label);
  for (QCheckBox* box : window.findChildren<QCheckBox*>()) controls.append(box);
  for (QWidget* control : controls) {
    QFont font = control->font();
    // Each pass measures again with the font just set. With ExtraCondensed at 62 the widths run
    // 96, 92 and so on down to 64; a text that fits at the start keeps its font.
    for (int width = NormalWidth - WidthStep; width >= NarrowestWidth && TextOverflows(*control);
         width -= WidthStep) {
      font.setStretch(width);
      control->setFont(font);
    }
  }
}

}  // namespace kestro
