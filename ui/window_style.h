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
// would be cut off, or would run up to a label beside it, gets a narrower
// cut of its font, step by step, until the text fits its room (or the
// narrowest cut is reached).
void FitTextsToTheirBoxes(QWidget& window);

// The width the control's text may take: its box, less what a label to
// its right (in the same row, starting inside the box or a gap after it)
// needs kept clear.
int TextRoom(const QWidget& control);

// True when the control's text needs more room than TextRoom gives it.
bool TextOverflows(const QWidget& control);

}  // namespace kestro
