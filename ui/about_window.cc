#include "ui/about_window.h"

#include "ui/event_guard.h"
#include "ui/window_style.h"
#include "ui_about_window.h"

namespace kestro {

namespace {

constexpr int IconPixels = 32;
constexpr int TitlePixels = 21;
constexpr int VersionPixels = 13;

}  // namespace

TfrmAbout::TfrmAbout(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::TfrmAbout>()) {
  ui_->setupUi(this);
  // A fixed single frame with the close box only (the form fixes the size).
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  setAttribute(Qt::WA_DeleteOnClose);
  setFont(DesktopSansFont(WindowFontPixels));
  ui_->lblTitle->setFont(DesktopSansFont(TitlePixels, true));
  ui_->lblVersion->setFont(DesktopSansFont(VersionPixels, true));
  FitTextsToTheirBoxes(*this);
  // The program's icon is the application's window icon, set at start-up.
  ui_->Image1->setPixmap(windowIcon().pixmap(IconPixels, IconPixels));
  connect(ui_->cmdOK, &QPushButton::clicked, this, Guarded([this] { close(); }));
  CenterOnScreen(*this);
}

TfrmAbout::~TfrmAbout() = default;

}  // namespace kestro
