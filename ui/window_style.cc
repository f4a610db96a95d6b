/*
 * Picks the windows' font, centres a window and narrows texts that do not fit. Fitting measures
 * the controls as they stand, so their sizes and texts have to be set before it.
 */
#include "ui/window_style.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QWidget>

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

}  // namespace

bool TextOverflows(const QWidget& control) {
  // A wrapped label can break into more lines, so its height at the present width decides instead
  // of its width.
  if (const auto* label = qobject_cast<const QLabel*>(&control); label && label->wordWrap()) {
    return label->heightForWidth(label->width()) > label->height();
  }
  return control.sizeHint().width() > control.width();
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
