#include "app/tray/notification_area.h"

#include <QTest>
#include <cctype>
#include <string>

#include "tests/gui/gui_test_support.h"
#include "tests/gui/suites.h"

namespace kestro {
namespace {

using testing::RecordingSink;

class NotificationAreaTest : public QObject {
  Q_OBJECT

 private slots:
  // The box says what failed, then, after a blank line, why and what to do
  // instead, in sentences.
  void startFailureBoxesGiveTheReasonAsASentence() {
    const struct {
      const char* name;
      void (*report)(MessageSink&);
    } failures[] = {{"icon refused", &ReportIconRefused}, {"no window", &ReportNoWindow}};
    for (const auto& failure : failures) {
      RecordingSink sink;
      failure.report(sink);
      QVERIFY2(sink.shown.size() == 1, failure.name);
      QCOMPARE(sink.shown[0].caption, std::string("Error"));
      const std::string& text = sink.shown[0].text;
      const std::string head = std::string(NoNotificationIconMessage) + "\n\n";
      QCOMPARE(text.substr(0, head.size()), head);
      const std::string reason = text.substr(head.size());
      QVERIFY2(!reason.empty() && std::isupper(static_cast<unsigned char>(reason[0])),
               reason.c_str());
      QVERIFY2(reason.size() > 12 && reason.substr(reason.size() - 12) == "run kestrod.",
               reason.c_str());
    }
  }
};

}  // namespace

KESTRO_GUI_SUITE(notification, NotificationAreaTest)

}  // namespace kestro

#include "notification_area_test.moc"
