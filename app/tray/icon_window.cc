#include "app/tray/icon_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/tray/tray_icon.h"
#include "ui/failure_text.h"

namespace kestro {

namespace {

QString Text(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

IconWindow::IconWindow(TrayIcon& tray) : tray_(tray) {
  setObjectName(QStringLiteral("IconWindow"));
  setWindowTitle(Text(ApplicationTitle));
  setWindowIcon(QApplication::windowIcon());
  // The program's icon beside its commands, as in the notification area.
  auto* row = new QHBoxLayout(this);
  auto* icon = new QLabel(this);
  icon->setPixmap(QApplication::windowIcon().pixmap(32, 32));
  row->addWidget(icon, 0, Qt::AlignTop);
  auto* layout = new QVBoxLayout;
  row->addLayout(layout);
  auto* buttons = new QHBoxLayout;
  layout->addLayout(buttons);
  // The menu's own items: the same captions and mnemonics, the same
  // commands, in the same order.
  for (QAction* item : tray_.Menu().actions()) {
    if (item->isSeparator()) continue;
    auto* button = new QPushButton(item->text(), this);
    button->setObjectName(QStringLiteral("btn") + item->objectName().mid(3));
    connect(button, &QPushButton::clicked, item, &QAction::trigger);
    buttons->addWidget(button);
  }
  mappings_ = new QLabel(this);
  mappings_->setObjectName(QStringLiteral("lblMappings"));
  layout->addWidget(mappings_);
  row->setSizeConstraint(QLayout::SetFixedSize);
}

void IconWindow::ShowMappings(const RestartResult& result) {
  // "failed" reads the same for any count; "mapping" takes its singular
  // for one.
  const QString noun = result.active == 1 ? QStringLiteral("mapping") : QStringLiteral("mappings");
  mappings_->setText(
      QStringLiteral("%1 %2 active, %3 failed").arg(result.active).arg(noun).arg(result.failed));
}

void IconWindow::closeEvent(QCloseEvent* event) {
  // The window stays until the program ends: a user who wants it out of
  // the way minimises it.
  event->ignore();
  if (asking_) return;
  asking_ = true;
  const QMessageBox::StandardButton answer = QMessageBox::question(
      this, Text(ApplicationTitle),
      QStringLiteral("Exit Kestro Pro? Its port mappings stop. To keep them running, "
                     "minimise this window instead."),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  asking_ = false;
  if (answer == QMessageBox::Yes) tray_.mnuExitClick();
}

}  // namespace kestro
