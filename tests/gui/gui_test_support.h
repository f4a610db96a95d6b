#pragma once
// Helpers for the Qt window tests: a scratch directory, a message sink that
// records, whole-file access, and a watcher that answers the next modal
// message box so that a test can see what it showed.

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "config/message_sink.h"

namespace kestro::testing {

struct Shown {
  std::string text;
  std::string caption;
};

class RecordingSink : public MessageSink {
 public:
  void ShowMessage(const std::string& text, const std::string& caption) override {
    shown.push_back({text, caption});
    if (onMessage) onMessage();
  }
  std::vector<Shown> shown;
  std::function<void()> onMessage;  // runs while the message is "on screen"
};

// A fresh directory that ends with "/", like the program's directory.
class ScratchDirectory {
 public:
  ScratchDirectory() : path_(dir_.path().toStdString() + "/") {}
  const std::string& Path() const { return path_; }
  std::string File(const char* name) const { return path_ + name; }

 private:
  QTemporaryDir dir_;
  std::string path_;
};

inline void WriteFile(const std::string& path, const QByteArray& bytes) {
  QFile file(QString::fromStdString(path));
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  QCOMPARE(file.write(bytes), bytes.size());
}

inline QByteArray ReadFile(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return QByteArray("<missing>");
  return file.readAll();
}

// What a modal message box showed before the watcher pressed its OK.
struct BoxSeen {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  Qt::WindowModality modality = Qt::NonModal;
};

// Polls for the application's modal box while a handler runs it, records it
// and presses OK, so that the handler returns.
class BoxWatcher : public QObject {
 public:
  BoxWatcher() {
    timer_.setInterval(5);
    connect(&timer_, &QTimer::timeout, this, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      seen.push_back({box->windowTitle(), box->text(), box->icon(), box->standardButtons(),
                      box->windowModality()});
      box->button(QMessageBox::Ok)->click();
    });
    timer_.start();
  }
  std::vector<BoxSeen> seen;

 private:
  QTimer timer_;
};

}  // namespace kestro::testing
