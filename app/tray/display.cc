#include "app/tray/display.h"

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "app/tray/exit_codes.h"

namespace kestro {

namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

void ReportNoDisplay(const std::string& why) {
  std::cerr << "Kestro Pro needs a desktop: " << why << ". To map ports without one, run kestrod."
            << std::endl;
}

// While the application object is being made, Qt's messages are held back:
// if it cannot reach the display it ends the process through a fatal
// message, and then the one line above says everything. Otherwise the held
// messages are passed on as they would have been. Qt's own threads may log
// too, hence the lock.
class StartupMessages {
 public:
  StartupMessages() { qInstallMessageHandler(&StartupMessages::Handle); }
  StartupMessages(const StartupMessages&) = delete;
  StartupMessages& operator=(const StartupMessages&) = delete;
  ~StartupMessages() {
    qInstallMessageHandler(nullptr);
    std::vector<Held> held;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      held.swap(held_);
    }
    for (const Held& message : held) {
      const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
      qt_message_output(message.type, context, message.text);
    }
  }

 private:
  struct Held {
    QtMsgType type;
    QByteArray category;
    QString text;
  };

  static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
      const std::string display = Environment("DISPLAY");
      ReportNoDisplay(display.empty() ? std::string("cannot open the display")
                                      : "cannot open the display \"" + display + "\"");
      std::_Exit(ExitNoDisplay);
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    held_.push_back({type, QByteArray(context.category), text});
  }

  static inline std::mutex mutex_;
  static inline std::vector<Held> held_;
};

}  // namespace

std::unique_ptr<QApplication> OpenDisplay(int& argc, char** argv) {
  // A platform chosen by hand (offscreen in tests) needs no display.
  if (Environment("QT_QPA_PLATFORM").empty() && Environment("DISPLAY").empty() &&
      Environment("WAYLAND_DISPLAY").empty()) {
    ReportNoDisplay("no display is set (DISPLAY and WAYLAND_DISPLAY are empty)");
    return nullptr;
  }
  StartupMessages messages;
  return std::make_unique<QApplication>(argc, argv);
}

}  // namespace kestro
