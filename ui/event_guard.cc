#include "ui/event_guard.h"

#include <QMessageBox>
#include <QString>
#include <iostream>
#include <string>

#include "platform/exception.h"
#include "ui/code_page.h"
#include "ui/failure_text.h"

namespace kestro {

namespace {

std::string MessageOf(const std::exception_ptr& failure) {
  try {
    // The catch clauses are tried in order, so an Exception gives its own Message() before the
    // std::exception clause could match.
    std::rethrow_exception(failure);
  } catch (const Exception& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown failure";
  }
}

}  // namespace

void ShowGeneralFailure(const std::exception_ptr& failure) noexcept {
  const std::string text = GeneralFailureText(MessageOf(failure));
  try {
    QMessageBox box(
        QMessageBox::Critical,
        QString::fromUtf8(ApplicationTitle.data(), static_cast<int>(ApplicationTitle.size())),
        MessageBoxText(text), QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
  } catch (...) {
    // Not even the box could be shown: the terminal is the last place left.
    std::cerr << "Kestro Pro: " << text << std::endl;
  }
}

}  // namespace kestro
