#include "ui/code_page.h"

namespace kestro {

QString TextOfBytes(std::string_view bytes) {
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string BytesOfText(const QString& text) {
  return text.toLatin1().toStdString();
}

QString MessageBoxText(std::string_view bytes) {
  QString text = TextOfBytes(bytes);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return text;
}

}  // namespace kestro
