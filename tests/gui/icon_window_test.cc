#include "app/tray/icon_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <memory>

#include "app/tray/about_windows.h"
#include "app/tray/links.h"
#include "app/tray/tray_icon.h"
#include "tests/gui/suites.h"

namespace kestro {
namespace {

// Answers the next modal question with `answer`, and keeps its text.
class QuestionAnswerer : public QObject {
 public:
  // Create it before the call that asks: a modal box blocks its caller in a nested event loop, and
  // this 5 ms timer is what still runs there.
  explicit QuestionAnswerer(QMessageBox::StandardButton answer) {
    timer_.setInterval(5);
    connect(&timer_, &QTimer::timeout, this, [this, answer] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      texts << box->text();
      // The box must offer this button, since button() returns null for one it lacks. The click
      // ends the box, so the text is taken first.
      box->button(answer)->click();
    });
    timer_.start();
  }
  QStringList texts;

 private:
  QTimer timer_;
};

// Stands in for the desktop's handler of web and mail addresses.
class AddressRecorder : public QObject {
  Q_OBJECT

 public slots:
  // QDesktopServices calls this by the name given to setUrlHandler, so it has to remain a slot
  // called "open".
  void open(const QUrl& url) { opened << url; }

 public:
  QList<QUrl> opened;
};

class IconWindowTest : public QObject {
  Q_OBJECT

 private:
  QPushButton* Button(const char* name) const {
    auto* button = window_->findChild<QPushButton*>(QString::fromLatin1(name));
    if (button == nullptr) qFatal("no button %s", name);
    return button;
  }

  std::unique_ptr<QWidget> frmMain_;
  std::unique_ptr<AboutWindows> abouts_;
  std::unique_ptr<TrayIcon> tray_;
  std::unique_ptr<IconWindow> window_;

 private slots:
  void init() {
    frmMain_ = std::make_unique<QWidget>();
    abouts_ = std::make_unique<AboutWindows>();
    tray_ = std::make_unique<TrayIcon>(*frmMain_, *abouts_, IconShown::kLater);
    window_ = std::make_unique<IconWindow>(*tray_);
    window_->show();
  }

  void cleanup() {
    // Each object goes before the ones its constructor was given.
    window_.reset();
    tray_.reset();
    abouts_.reset();
    frmMain_.reset();
  }

  void titledWithTheProgramsNameAndTheMenusCommandsInOrder() {
    QCOMPARE(window_->windowTitle(), QStringLiteral("Kestro Pro"));
    QVERIFY(!tray_->IconShowing());
    // The buttons come in child-list order, so this checks the order they were added in and not
    // their positions on screen.
    const QList<QPushButton*> buttons = window_->findChildren<QPushButton*>();
    const struct {
      const char* name;
      const char* caption;
    } expected[] = {{"btnSettings", "&Settings"},
                    {"btnHomepage", "&Homepage"},
                    {"btnEMail", "E-Mail"},
                    {"btnAbout", "&About"},
                    {"btnExit", "&Exit"}};
    // A failed QCOMPARE leaves the test, which keeps the loop below from reading past the end of
    // expected.
    QCOMPARE(buttons.size(), qsizetype{5});
    for (qsizetype i = 0; i < buttons.size(); ++i) {
      QCOMPARE(buttons[i]->objectName(), QString::fromLatin1(expected[i].name));
      QCOMPARE(buttons[i]->text(), QString::fromLatin1(expected[i].caption));
    }
  }

  void saysHowManyMappingsAreActiveAndFailed_data() {
    QTest::addColumn<int>("active");
    QTest::addColumn<int>("failed");
    QTest::addColumn<QString>("line");
    QTest::newRow("none") << 0 << 0 << QStringLiteral("0 mappings active, 0 failed");
    QTest::newRow("one") << 1 << 0 << QStringLiteral("1 mapping active, 0 failed");
    QTest::newRow("one failed") << 0 << 1 << QStringLiteral("0 mappings active, 1 failed");
    QTest::newRow("several") << 3 << 1 << QStringLiteral("3 mappings active, 1 failed");
    QTest::newRow("eleven") << 11 << 2 << QStringLiteral("11 mappings active, 2 failed");
  }

  void saysHowManyMappingsAreActiveAndFailed() {
    QFETCH(int, active);
    QFETCH(int, failed);
    QFETCH(QString, line);
    RestartResult result;
    result.active = active;
    result.failed = failed;
    window_->ShowMappings(result);
    auto* label = window_->findChild<QLabel*>(QStringLiteral("lblMappings"));
    QVERIFY(label != nullptr);
    QCOMPARE(label->text(), line);
  }

  void buttonsRunTheMenusCommands() {
    Button("btnSettings")->click();
    QVERIFY(frmMain_->isVisible());
    Button("btnAbout")->click();
    QCOMPARE(abouts_->Open().size(), std::size_t{1});

    AddressRecorder recorder;
    // Handlers are registered for the whole process, hence the unset calls before the local
    // recorder goes away.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &recorder, "open");
    Button("btnHomepage")->click();
    Button("btnEMail")->click();
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
    QCOMPARE(recorder.opened, (QList<QUrl>{QUrl(QString::fromLatin1(HomepageAddress.data())),
                                           QUrl(QString::fromLatin1(EMailAddress.data()))}));
  }

  void exitEndsTheLoopWithZero() {
    // Queued so that the click happens once exec() runs; a quit requested before the loop starts
    // would have no effect.
    QTimer::singleShot(0, this, [this] { Button("btnExit")->click(); });
    // After 30 seconds the loop would return 7, turning a hang into a failed comparison with 0.
    QTimer::singleShot(30000, this, [] { QCoreApplication::exit(7); });  // stops a hang only
    QCOMPARE(QApplication::exec(), 0);
  }

  void closingAsksAndNoKeepsTheProgram() {
    QuestionAnswerer no(QMessageBox::No);
    // close() returns false when the window refuses the close event, which is the effect of
    // answering No.
    QVERIFY(!window_->close());
    QVERIFY(window_->isVisible());
    QCOMPARE(no.texts.size(), qsizetype{1});
    QVERIFY(no.texts[0].contains(QStringLiteral("port mappings stop")));
    QVERIFY(no.texts[0].contains(QStringLiteral("minimise")));
  }

  void closingAsksAndYesEndsTheProgramWithZero() {
    QuestionAnswerer yes(QMessageBox::Yes);
    QTimer::singleShot(0, this, [this] { window_->close(); });
    QTimer::singleShot(30000, this, [] { QCoreApplication::exit(7); });  // stops a hang only
    QCOMPARE(QApplication::exec(), 0);
    // One question in total: ending the program after Yes does not ask again.
    QCOMPARE(yes.texts.size(), qsizetype{1});
  }
};

}  // namespace

KESTRO_GUI_SUITE(iconwindow, IconWindowTest)

}  // namespace kestro

#include "icon_window_test.moc"
