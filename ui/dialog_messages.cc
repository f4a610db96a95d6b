#include "ui/dialog_messages.h"

#include <QMessageBox>
#include <QString>

#include "ui/code_page.h"

namespace kestro {

void DialogMessages::ShowMessage(const std::string& text, const std::string& caption) {
  QMessageBox box(QMessageBox::NoIcon, TextOfBytes(caption), MessageBoxText(text), QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);  // host names are shown as typed, never as markup
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

}  // namespace kestro
