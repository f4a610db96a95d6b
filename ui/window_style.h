#pragma once
// What both windows share in looks and placement.

#include <QFont>

class QWidget;

namespace kestro {

// The windows' texts are laid out for an 11 pixel font: the desktop's
// general (sans) font at that pixel size, whatever point size the desktop
// prefers.
inline constexpr int WindowFontPixels = 11;
QFont DesktopSansFont(int pixelSize, bool bold = false);

// Places a window of fixed size in the middle of the screen's free area.
void CenterOnScreen(QWidget& window);

// The windows keep the places and sizes they were laid out with, for a
// narrower font than most desktops use. A label or check box whose text
// would be cut off gets a narrower cut of its font, step by step, until the
// text fits its box (or the narrowest cut is reached).
void FitTextsToTheirBoxes(QWidget& window);

// True when the control's text needs more room than its box has.
bool TextOverflows(const QWidget& control);

}  // namespace kestro
