#include "app/tray/main_window.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <memory>

#include "app/tray/about_windows.h"
#include "engine/mapping_controller.h"
#include "tests/gui/gui_test_support.h"
#include "tests/gui/suites.h"
#include "tests/support/peers.h"
#include "ui_settings_window.h"

namespace kestro {
namespace {

using testing::ReadFile;
using testing::RecordingSink;
using testing::ScratchDirectory;
using testing::WriteFile;

// A port nothing listens on, reserved for this process: one the system
// merely found free a moment ago may be taken by another test meanwhile.
int FreePort() {
  return testing::UnusedPort();
}

// Tries a real connection. On loopback the system completes the handshake for a listening socket
// before the program accepts it, so this works without running the event loop; a port without a
// listener refuses at once.
bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

int MapperCount(MainWindow& main) {
  int count = 0;
  for (Component* component : main.Mappers().Components()) {
    // Filtering by tag keeps any other components in the same container out of the count.
    if (component->Tag() == MapperTag) ++count;
  }
  return count;
}

class MainWindowTest : public QObject {
  Q_OBJECT

 private:
  // The callback counts how often the settings directory is asked for, and reads dir_ at the time
  // of the call, so dir_ must still exist then. The sink and the About windows are members of the
  // suite and outlive the returned window.
  std::unique_ptr<MainWindow> Make() {
    return std::make_unique<MainWindow>(abouts_, sink_, [this] {
      ++homesChosen_;
      return SettingsHome{dir_->Path()};
    });
  }

  std::unique_ptr<ScratchDirectory> dir_;
  AboutWindows abouts_;
  RecordingSink sink_;
  int homesChosen_ = 0;

 private slots:
  void init() {
    dir_ = std::make_unique<ScratchDirectory>();
    // A fresh sink also drops onMessage, which in one test holds references to that test's locals.
    sink_ = RecordingSink();
    homesChosen_ = 0;
  }
  void cleanup() { dir_.reset(); }

  void trayIconIsShownBeforeTheSettingsAreLoaded() {
    WriteFile(dir_->File("Kestro.cfg"), "\r\n");  // loads with a message
    const auto main = Make();
    QVERIFY(main->Tray().Icon().isVisible());
    bool iconShownWhileLoading = false;
    // Runs inside ShowMessage, so the icon's state is sampled during the load and not after it.
    sink_.onMessage = [&] { iconShownWhileLoading = main->Tray().Icon().isVisible(); };
    main->FormCreate();
    QCOMPARE(sink_.shown.size(), std::size_t{1});
    QCOMPARE(sink_.shown[0].text, std::string("Failed to load the settings!"));
    QVERIFY(iconShownWhileLoading);
  }

  void startsHiddenWithTheFileLoadedAndItsMappingsRunning() {
    const int port = FreePort();
    WriteFile(dir_->File("Kestro.cfg"),
              QByteArray("0|No|0|\r\n") + QByteArray::number(port) + "||9|127.0.0.1\r\n");
    {
      const auto main = Make();
      main->FormCreate();
      QVERIFY(!main->SettingsWindow().isVisible());
      QCOMPARE(main->SettingsWindow().Controls().lviAddress->topLevelItemCount(), 1);
      QCOMPARE(MapperCount(*main), 1);
      QVERIFY(Listening(port));
      QVERIFY(sink_.shown.empty());
    }
    // Destroying the main window tore the mappers down.
    QVERIFY(!Listening(port));
  }

  void withoutAFileNothingListensAndTheWindowIsEmpty() {
    const auto main = Make();
    main->FormCreate();
    QCOMPARE(MapperCount(*main), 0);
    const Ui::TfrmMain& ui = main->SettingsWindow().Controls();
    QCOMPARE(ui.lviAddress->topLevelItemCount(), 0);
    QVERIFY(!ui.chkRange->isChecked());
    QVERIFY(!ui.txtRangeFrom->isEnabled());
    QVERIFY(sink_.shown.empty());
  }

  void okInTheWindowSavesAndRestartsTheMappings() {
    const auto main = Make();
    main->FormCreate();
    const int port = FreePort();
    const Ui::TfrmMain& ui = main->SettingsWindow().Controls();
    QTest::keyClicks(ui.txtLocalPort, QString::number(port));
    QTest::keyClicks(ui.txtRemotePort, "9");
    QTest::keyClicks(ui.txtRemoteHost, "127.0.0.1");
    QTest::mouseClick(ui.cmdAdd, Qt::LeftButton);
    QVERIFY(!Listening(port));  // pending until OK

    QTest::mouseClick(ui.cmdOK, Qt::LeftButton);

    // An exact comparison of bytes: it covers the CRLF line ends, the range line written even when
    // the range is off, and the empty local host.
    QCOMPARE(ReadFile(dir_->File("Kestro.cfg")),
             QByteArray("0|No|0|\r\n") + QByteArray::number(port) + "||9|127.0.0.1\r\n");
    QCOMPARE(MapperCount(*main), 1);
    QVERIFY(Listening(port));
  }

  // OK restarts every mapping, not just the rows that changed: on a table
  // with rows, a removed row's port stops listening, and a connection open
  // through an unchanged row ends, while the row listens again at once.
  void okOnATableWithRowsRestartsEveryMapping() {
    auto echo = kestro::testing::MakeEchoServer();
    const int kept = FreePort();
    const int removed = FreePort();
    WriteFile(dir_->File("Kestro.cfg"), QByteArray("0|No|0|\r\n") + QByteArray::number(kept) +
                                            "||" + QByteArray::number(echo->Port()) +
                                            "|127.0.0.1\r\n" + QByteArray::number(removed) +
                                            "||9|127.0.0.1\r\n");
    const auto main = Make();
    main->FormCreate();
    QVERIFY(Listening(kept));
    QVERIFY(Listening(removed));
    kestro::testing::RawClient open(kept, 5000);
    QVERIFY(open.Connected());
    open.Send("before OK");
    QCOMPARE(QByteArray::fromStdString(open.Receive(9)), QByteArray("before OK"));

    main->Tray().mnuSettingsClick();
    const Ui::TfrmMain& ui = main->SettingsWindow().Controls();
    QCOMPARE(ui.lviAddress->topLevelItemCount(), 2);
    ui.lviAddress->topLevelItem(1)->setSelected(true);
    QTest::mouseClick(ui.cmdDel, Qt::LeftButton);
    QTest::mouseClick(ui.cmdOK, Qt::LeftButton);

    QCOMPARE(MapperCount(*main), 1);
    QVERIFY(!Listening(removed));
    QVERIFY(Listening(kept));
    std::string rest;
    QVERIFY2(open.ReadUntilClosed(&rest), "the connection through the unchanged row goes on");
    QVERIFY(rest.empty());
    kestro::testing::RawClient fresh(kept);
    QVERIFY(fresh.Connected());
    fresh.Send("after OK");
    QCOMPARE(QByteArray::fromStdString(fresh.Receive(8)), QByteArray("after OK"));
    QVERIFY(sink_.shown.empty());
  }

  // The host fields take IPv6 addresses as typed: the row is saved with
  // them and relays over IPv6.
  void aRowTypedWithIPv6HostsIsSavedAndRelays() {
    if (!kestro::testing::HasIPv6Loopback()) QSKIP("no IPv6 loopback here");
    // Held until the end of the test, because the mapping relays to this server's port.
    auto echo = kestro::testing::MakeEchoServer("::1");
    const auto main = Make();
    main->FormCreate();
    const int port = FreePort();
    const Ui::TfrmMain& ui = main->SettingsWindow().Controls();
    QTest::keyClicks(ui.txtLocalPort, QString::number(port));
    QTest::keyClicks(ui.txtLocalHost, "::1");
    QTest::keyClicks(ui.txtRemotePort, QString::number(echo->Port()));
    QTest::keyClicks(ui.txtRemoteHost, "::1");
    QTest::mouseClick(ui.cmdAdd, Qt::LeftButton);
    QTest::mouseClick(ui.cmdOK, Qt::LeftButton);

    QCOMPARE(ReadFile(dir_->File("Kestro.cfg")), QByteArray("0|No|0|\r\n") +
                                                     QByteArray::number(port) + "|::1|" +
                                                     QByteArray::number(echo->Port()) + "|::1\r\n");
    QVERIFY(sink_.shown.empty());
    kestro::testing::RawClient client("::1", port);
    QVERIFY(client.Connected());
    client.Send("typed over IPv6");
    // "typed over IPv6" is 15 characters long, the number asked of Receive. Getting them back
    // proves both directions of the relay.
    QCOMPARE(QByteArray::fromStdString(client.Receive(15)), QByteArray("typed over IPv6"));
  }

  void exitWithUnappliedEditsNeitherSavesNorAppliesThem() {
    const int kept = FreePort();
    const int added = FreePort();
    const QByteArray file =
        QByteArray("0|No|0|\r\n") + QByteArray::number(kept) + "||9|127.0.0.1\r\n";
    WriteFile(dir_->File("Kestro.cfg"), file);
    auto main = Make();
    main->FormCreate();
    QVERIFY(Listening(kept));

    // Pending edits: the one row removed, another added, the range on.
    main->Tray().mnuSettingsClick();
    const Ui::TfrmMain& ui = main->SettingsWindow().Controls();
    // Remove works on the selected rows, so the row has to be selected first.
    ui.lviAddress->topLevelItem(0)->setSelected(true);
    QTest::mouseClick(ui.cmdDel, Qt::LeftButton);
    QTest::keyClicks(ui.txtLocalPort, QString::number(added));
    QTest::keyClicks(ui.txtRemotePort, "9");
    QTest::keyClicks(ui.txtRemoteHost, "127.0.0.1");
    QTest::mouseClick(ui.cmdAdd, Qt::LeftButton);
    // Clicks near the left edge, where the check mark's box is drawn, at the middle of the 17
    // pixel height.
    QTest::mouseClick(ui.chkRange, Qt::LeftButton, {}, QPoint(5, 8));
    QVERIFY(main->SettingsWindow().isVisible());

    // Exit from the menu ends the event loop as in the program.
    QAction* exit = nullptr;
    for (QAction* action : main->Tray().Menu().actions()) {
      if (action->objectName() == QStringLiteral("mnuExit")) exit = action;
    }
    QVERIFY(exit != nullptr);
    // Queued for the same reason as any quit before exec(): the action must fire while the loop is
    // running.
    QTimer::singleShot(0, exit, &QAction::trigger);
    QCOMPARE(QApplication::exec(), 0);

    QCOMPARE(ReadFile(dir_->File("Kestro.cfg")), file);
    // Leaving the event loop does not stop the mappers. The old mapping still listens until the
    // main window is destroyed below.
    QVERIFY(Listening(kept));
    QVERIFY(!Listening(added));
    QCOMPARE(MapperCount(*main), 1);
    // Destroyed here and not at the end of the scope, so that the file can be compared once more:
    // the destructor must not save the pending edits either.
    main.reset();
    QVERIFY(!Listening(kept));
    QCOMPARE(ReadFile(dir_->File("Kestro.cfg")), file);
    QVERIFY(sink_.shown.empty());
  }

  void startUpCancelAndOkUseTheOneHomeChosenAtStartUp() {
    const auto main = Make();
    main->FormCreate();
    const Ui::TfrmMain& ui = main->SettingsWindow().Controls();
    QTest::keyClicks(ui.txtLocalPort, "1");
    QTest::keyClicks(ui.txtRemotePort, "9");
    QTest::keyClicks(ui.txtRemoteHost, "h");
    QTest::mouseClick(ui.cmdAdd, Qt::LeftButton);
    QTest::mouseClick(ui.cmdOK, Qt::LeftButton);
    QTest::mouseClick(ui.cmdCancel, Qt::LeftButton);
    // Loading at start, saving on OK and reloading on Cancel all share one choice. A second call
    // could send the save to a different directory from the load.
    QCOMPARE(homesChosen_, 1);
    // Whether port 1 can be opened depends on the user's privileges, so the test relies on the
    // file and the list and not on a listener.
    QCOMPARE(ReadFile(dir_->File("Kestro.cfg")), QByteArray("0|No|0|\r\n1||9|h\r\n"));
    // Cancel reloads the file that OK has just written, so the row is there once and not twice.
    QCOMPARE(ui.lviAddress->topLevelItemCount(), 1);
  }
};

}  // namespace

KESTRO_GUI_SUITE(startup, MainWindowTest)

}  // namespace kestro

#include "main_window_test.moc"
