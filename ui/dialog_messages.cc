#include "ui/dialog_messages.h"

#include <QMessageBox>
#include <QString>

namespace kestro {

void DialogMessages::ShowMessage(const std::string& text, const std::string& caption) {
  // Socket errors come as two lines joined by CR LF; a Qt label would show
  // the CR.
  QString shown = QString::fromStdString(text);
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  QMessageBox box(QMessageBox::NoIcon, QString::fromStdString(caption), shown, QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);  // host names are shown as typed, never as markup
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

}  // namespace kestro
