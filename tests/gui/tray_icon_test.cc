#include "app/tray/tray_icon.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <memory>

#include "app/tray/about_windows.h"
#include "app/tray/links.h"
#include "tests/gui/suites.h"

namespace kestro {
namespace {

// Stands in for the desktop's handler of web and mail addresses.
class UrlRecorder : public QObject {
  Q_OBJECT

 public slots:
  // QDesktopServices calls this by its name, given as the string "open", so it has to stay a slot
  // that takes one QUrl.
  void open(const QUrl& url) { opened << url; }

 public:
  QList<QUrl> opened;
};

class TrayIconTest : public QObject {
  Q_OBJECT

 private:
  // Finds a menu action by object name. An unknown name ends the run through qFatal, so the result
  // is used without a null check.
  QAction* Item(const char* name) const {
    auto* action = tray_->Menu().findChild<QAction*>(QString::fromLatin1(name));
    if (action == nullptr) qFatal("no menu item %s", name);
    return action;
  }

  // A bare widget is enough, as the tests only look at whether it is visible and whether it is the
  // parent of the icon and the menu.
  std::unique_ptr<QWidget> frmMain_;
  std::unique_ptr<AboutWindows> abouts_;
  std::unique_ptr<TrayIcon> tray_;

 private slots:
  void init() {
    frmMain_ = std::make_unique<QWidget>();
    abouts_ = std::make_unique<AboutWindows>();
    tray_ = std::make_unique<TrayIcon>(*frmMain_, *abouts_);
  }

  // The tray goes first. Its icon and menu are children of frmMain_, which would delete them along
  // with itself while tray_ still existed.
  void cleanup() {
    tray_.reset();
    abouts_.reset();  // closes the About windows still open, as at the program's end
    frmMain_.reset();
  }

  void menuHasItsSevenItemsInOrder() {
    const QList<QAction*> items = tray_->Menu().actions();
    const struct {
      const char* name;
      const char* caption;  // empty for a separator
    } expected[] = {{"mnuSettings", "&Settings"}, {"N1", ""},
                    {"mnuHomepage", "&Homepage"}, {"mnuEMail", "E-Mail"},
                    {"mnuAbout", "&About"},       {"N2", ""},
                    {"mnuExit", "&Exit"}};
    // Comparing the count first keeps the loop below within the expected table.
    QCOMPARE(items.size(), qsizetype{7});
    for (qsizetype i = 0; i < items.size(); ++i) {
      QCOMPARE(items[i]->objectName(), QString::fromLatin1(expected[i].name));
      // An empty caption in the table stands for a separator: its first character is the
      // terminating zero.
      QCOMPARE(items[i]->isSeparator(), *expected[i].caption == '\0');
      if (!items[i]->isSeparator()) {
        QCOMPARE(items[i]->text(), QString::fromLatin1(expected[i].caption));
      }
    }
    QCOMPARE(tray_->Menu().objectName(), QStringLiteral("mnuPopUp"));
  }

  void iconShowsWithTooltipIconAndMenuOwnedByTheMainWindow() {
    QSystemTrayIcon& icon = tray_->Icon();
    QCOMPARE(icon.objectName(), QStringLiteral("triMain"));
    QVERIFY(icon.isVisible());
    QCOMPARE(icon.toolTip(), QStringLiteral("Kestro Pro"));
    QVERIFY(!icon.icon().isNull());
    QCOMPARE(icon.contextMenu(), &tray_->Menu());
    QCOMPARE(icon.parent(), frmMain_.get());
    QCOMPARE(tray_->Menu().parent(), frmMain_.get());
  }

  void eachAboutCommandOpensANewNonModalWindow() {
    Item("mnuAbout")->trigger();
    Item("mnuAbout")->trigger();
    const std::vector<TfrmAbout*> open = abouts_->Open();
    QCOMPARE(open.size(), std::size_t{2});
    QVERIFY(open[0] != open[1]);
    for (TfrmAbout* about : open) {
      QVERIFY(about->isVisible());
      QCOMPARE(about->windowModality(), Qt::NonModal);
    }
    QCOMPARE(QApplication::activeModalWidget(), nullptr);

    // Each closes on its own.
    open[0]->close();
    // Waiting runs the event loop, so a window that leaves the list only after close has returned
    // is handled too. The remaining window is then fetched anew instead of through the old list.
    QVERIFY(QTest::qWaitFor([&] { return abouts_->Open().size() == 1; }));
    QVERIFY(abouts_->Open()[0]->isVisible());
  }

  void mouseActionsOnTheIcon_data() {
    QTest::addColumn<QSystemTrayIcon::ActivationReason>("reason");
    QTest::addColumn<int>("newAbouts");
    // Trigger is Qt's name for a plain single click.
    QTest::newRow("LeftClick") << QSystemTrayIcon::Trigger << 1;
    QTest::newRow("DoubleClick") << QSystemTrayIcon::DoubleClick << 1;
    QTest::newRow("MiddleClick") << QSystemTrayIcon::MiddleClick << 0;
    QTest::newRow("RightClick") << QSystemTrayIcon::Context << 0;
  }

  void mouseActionsOnTheIcon() {
    QFETCH(QSystemTrayIcon::ActivationReason, reason);
    QFETCH(int, newAbouts);
    // Qt signals are public, so the test can emit the icon's own signal and needs no real tray to
    // click in.
    emit tray_->Icon().activated(reason);
    QCOMPARE(static_cast<int>(abouts_->Open().size()), newAbouts);
    QVERIFY2(!frmMain_->isVisible(), "no mouse action shows the settings window");
  }

  // Restoring applies to windows that are open but minimized. The settings window was never shown,
  // so it has to stay hidden.
  void restoreBringsBackOpenWindowsButNotTheHiddenSettings() {
    TfrmAbout& about = abouts_->OpenNew();
    about.showMinimized();
    QVERIFY(QTest::qWaitFor([&] { return about.isMinimized(); }));
    tray_->RestoreApplication();
    QVERIFY(!about.isMinimized());
    QVERIFY(about.isVisible());
    QVERIFY(!frmMain_->isVisible());
  }

  void middleOrRightDoubleClickOnTheXEmbedIconRestores_data() {
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<bool>("onTheIcon");
    QTest::addColumn<bool>("restored");
    QTest::newRow("middle on the icon") << Qt::MiddleButton << true << true;
    QTest::newRow("right on the icon") << Qt::RightButton << true << true;
    // The left one comes as Qt's own DoubleClick activation (see above).
    QTest::newRow("left on the icon") << Qt::LeftButton << true << false;
    QTest::newRow("middle elsewhere") << Qt::MiddleButton << false << false;
  }

  void middleOrRightDoubleClickOnTheXEmbedIconRestores() {
    QFETCH(Qt::MouseButton, button);
    QFETCH(bool, onTheIcon);
    QFETCH(bool, restored);
    // Stands in for the window Qt makes as the icon in an XEmbed tray.
    QWidget icon;
    // The double click is recognised by the object name of the window it lands on; any other name
    // must leave the About window minimized.
    icon.setObjectName(onTheIcon ? QString::fromLatin1(XEmbedIconWindowName)
                                 : QStringLiteral("somewhereElse"));
    icon.resize(22, 22);
    icon.show();
    QVERIFY(QTest::qWaitForWindowExposed(&icon));
    TfrmAbout& about = abouts_->OpenNew();
    about.showMinimized();
    // Minimizing can take effect with a delay. Without this wait, a window not yet minimized would
    // pass for a restored one.
    QVERIFY(QTest::qWaitFor([&] { return about.isMinimized(); }));

    QTest::mouseDClick(&icon, button);
    QCOMPARE(!about.isMinimized(), restored);
    // Still the one About window from above: a double click on this path opens no further one, not
    // even with the left button.
    QCOMPARE(abouts_->Open().size(), std::size_t{1});
    QVERIFY(!frmMain_->isVisible());
  }

  void settingsShowsTheWindowAndAgainLeavesItShown() {
    Item("mnuSettings")->trigger();
    QVERIFY(frmMain_->isVisible());
    // The second command finds the window already visible and must not act as a toggle that hides
    // it.
    Item("mnuSettings")->trigger();
    QVERIFY(frmMain_->isVisible());
    QCOMPARE(abouts_->Open().size(), std::size_t{0});
  }

  void homepageAndEMailOpenTheirAddresses() {
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &recorder, "open");
    Item("mnuHomepage")->trigger();
    Item("mnuEMail")->trigger();
    // The handlers are removed before the comparisons, because a failing QCOMPARE returns at once
    // and would leave them pointing at a recorder that no longer exists.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
    QCOMPARE(recorder.opened, (QList<QUrl>{QUrl(QString::fromLatin1(HomepageAddress.data())),
                                           QUrl(QString::fromLatin1(EMailAddress.data()))}));
    QCOMPARE(recorder.opened[1].scheme(), QStringLiteral("mailto"));
  }

  void exitHidesTheIconAndEndsTheLoopWithZero() {
    // Starts as true so that the test also fails if aboutToQuit is never emitted.
    bool iconShownAtExit = true;
    // The zero timer fires only once exec is running, so Exit has a loop to end. If it does not,
    // the second timer ends it with 7, which the comparison with 0 reports.
    QTimer::singleShot(0, this, [&] { Item("mnuExit")->trigger(); });
    // Stops a hang only; an Exit that works ends the loop at once.
    QTimer::singleShot(30000, this, [] { QCoreApplication::exit(7); });
    // Reads the icon's state while the loop is ending, which shows that Exit hides the icon before
    // the program leaves and not just at its destruction.
    connect(qApp, &QCoreApplication::aboutToQuit, this,
            [&] { iconShownAtExit = tray_->Icon().isVisible(); });
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(!iconShownAtExit);
    QVERIFY(!tray_->Icon().isVisible());
  }
};

}  // namespace

KESTRO_GUI_SUITE(tray, TrayIconTest)

}  // namespace kestro

#include "tray_icon_test.moc"
