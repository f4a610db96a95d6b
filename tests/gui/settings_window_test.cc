#include "ui/settings_window.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTreeWidget>
#include <memory>

#include "tests/gui/gui_test_support.h"
#include "tests/gui/suites.h"
#include "ui/dialog_messages.h"
#include "ui/window_style.h"
#include "ui_settings_window.h"

namespace kestro {
namespace {

using testing::BoxWatcher;
using testing::ReadFile;
using testing::RecordingSink;
using testing::ScratchDirectory;
using testing::WriteFile;

class SettingsWindowTest : public QObject {
  Q_OBJECT

 private:
  template <class Widget = QWidget>
  Widget* Control(const char* name) const {
    auto* widget = window_->findChild<Widget*>(QString::fromLatin1(name));
    if (widget == nullptr) qFatal("no control %s", name);
    return widget;
  }
  const Ui::TfrmMain& Ui() const { return window_->Controls(); }

  void ShowAndActivate() {
    window_->show();
    window_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
  }

  std::unique_ptr<ScratchDirectory> dir_;
  std::string directory_;
  MappingTable table_;
  RecordingSink sink_;
  int restarts_ = 0;
  std::unique_ptr<TfrmMain> window_;

 private slots:
  void init() {
    dir_ = std::make_unique<ScratchDirectory>();
    directory_ = dir_->Path();
    table_ = MappingTable();
    sink_.shown.clear();
    restarts_ = 0;
    window_ = std::make_unique<TfrmMain>(table_, sink_, directory_, [this] { ++restarts_; });
  }

  void cleanup() {
    window_.reset();
    dir_.reset();
  }

  void controlsHaveTheirPlacesSizesAndTexts_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QRect>("place");
    QTest::addColumn<QString>("text");
    const auto row = [](const char* name, const char* kind, QRect place, const char* text) {
      QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(kind) << place
                          << QString::fromLatin1(text);
    };
    row("lviAddress", "QTreeWidget", {0, 0, 401, 193}, "");
    row("grpAdd", "QGroupBox", {8, 200, 217, 161}, "Add");
    row("lblLocalPort", "QLabel", {16, 20, 73, 13}, "Local port:");
    row("txtLocalPort", "QLineEdit", {16, 36, 73, 21}, "");
    row("lblLocalHost", "QLabel", {88, 20, 105, 13}, "Local host (optional):");
    row("txtLocalHost", "QLineEdit", {88, 36, 105, 21}, "");
    row("lblRemotePort", "QLabel", {16, 76, 73, 13}, "Remote port:");
    row("txtRemotePort", "QLineEdit", {16, 92, 73, 21}, "");
    row("lblRemoteHost", "QLabel", {88, 76, 105, 13}, "Remote host:");
    row("txtRemoteHost", "QLineEdit", {88, 92, 105, 21}, "");
    row("cmdAdd", "QPushButton", {16, 128, 81, 25}, "&Add");
    row("cmdDel", "QPushButton", {112, 128, 81, 25}, "&Remove");
    row("grpRange", "QGroupBox", {240, 200, 145, 121}, "Port range");
    row("chkRange", "QCheckBox", {16, 24, 121, 17}, "&Redirect port range");
    row("txtRangeFrom", "QLineEdit", {16, 44, 49, 21}, "");
    row("lblArrow", "QLabel", {72, 48, 17, 13}, "-");
    row("txtRangeTo", "QLineEdit", {80, 44, 49, 21}, "");
    row("lblRangeHost", "QLabel", {16, 72, 113, 13}, "Remote host:");
    row("txtRangeHost", "QLineEdit", {16, 88, 113, 21}, "");
    row("cmdOK", "QPushButton", {240, 336, 65, 25}, "&OK");
    row("cmdCancel", "QPushButton", {320, 336, 65, 25}, "&Cancel");
  }

  void controlsHaveTheirPlacesSizesAndTexts() {
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QRect, place);
    QFETCH(QString, text);
    QWidget* control = Control(name.toLatin1().constData());
    QCOMPARE(QString::fromLatin1(control->metaObject()->className()), kind);
    QCOMPARE(control->geometry(), place);
    if (auto* group = qobject_cast<QGroupBox*>(control)) {
      QCOMPARE(group->title(), text);
    } else if (control->property("text").isValid()) {
      QCOMPARE(control->property("text").toString(), text);
    }
  }

  void controlsInAGroupLiveInThatGroup() {
    for (const char* name :
         {"lblLocalPort", "txtLocalPort", "lblLocalHost", "txtLocalHost", "lblRemotePort",
          "txtRemotePort", "lblRemoteHost", "txtRemoteHost", "cmdAdd", "cmdDel"}) {
      QCOMPARE(Control(name)->parentWidget(), Control("grpAdd"));
    }
    for (const char* name :
         {"chkRange", "txtRangeFrom", "lblArrow", "txtRangeTo", "lblRangeHost", "txtRangeHost"}) {
      QCOMPARE(Control(name)->parentWidget(), Control("grpRange"));
    }
  }

  void windowIsAFixedToolWindowCentredOnTheScreen() {
    QCOMPARE(window_->objectName(), QStringLiteral("frmMain"));
    QCOMPARE(window_->windowTitle(), QStringLiteral("Settings"));
    QCOMPARE(window_->size(), QSize(400, 369));
    QCOMPARE(window_->minimumSize(), QSize(400, 369));
    QCOMPARE(window_->maximumSize(), QSize(400, 369));
    const Qt::WindowFlags flags = window_->windowFlags();
    QCOMPARE(flags & Qt::WindowType_Mask, Qt::Tool);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QVERIFY(qAbs(window_->geometry().center().x() - area.center().x()) <= 1);
    QVERIFY(qAbs(window_->geometry().center().y() - area.center().y()) <= 1);
    QVERIFY(!window_->isVisible());
  }

  void fontIsTheDesktopSansFontAt11Pixels() {
    const QFont general = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    for (QWidget* widget : {static_cast<QWidget*>(window_.get()), Control("txtLocalPort"),
                            Control("lblRemoteHost"), Control("lviAddress")}) {
      QCOMPARE(widget->font().pixelSize(), 11);
      QCOMPARE(widget->font().family(), general.family());
    }
  }

  void everyTextFitsItsBox() {
    for (QWidget* control : window_->findChildren<QWidget*>()) {
      if (qobject_cast<QLabel*>(control) || qobject_cast<QCheckBox*>(control)) {
        QVERIFY2(!TextOverflows(*control), qPrintable(control->objectName()));
      }
    }
  }

  void listIsAMultiSelectReportListWithFourColumns() {
    auto* list = Control<QTreeWidget>("lviAddress");
    QCOMPARE(list->columnCount(), 4);
    const QStringList titles = {"Local port", "Local host", "Remote port", "Remote host"};
    for (int i = 0; i < 4; ++i) QCOMPARE(list->headerItem()->text(i), titles[i]);
    QCOMPARE(list->header()->sectionSize(0), 80);
    QCOMPARE(list->header()->sectionSize(2), 80);
    QCOMPARE(list->header()->sectionResizeMode(1), QHeaderView::Stretch);
    QCOMPARE(list->header()->sectionResizeMode(3), QHeaderView::Stretch);
    QCOMPARE(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(list->editTriggers(), QAbstractItemView::NoEditTriggers);
    QVERIFY(!list->rootIsDecorated());
  }

  void fieldLimitsAndStartState() {
    for (const char* name : {"txtLocalPort", "txtRemotePort", "txtRangeFrom", "txtRangeTo"}) {
      QCOMPARE(Control<QLineEdit>(name)->maxLength(), 5);
    }
    for (const char* name : {"txtLocalHost", "txtRemoteHost", "txtRangeHost"}) {
      QCOMPARE(Control<QLineEdit>(name)->maxLength(), QLineEdit().maxLength());
    }
    QVERIFY(!Control<QCheckBox>("chkRange")->isChecked());
    for (const char* name : {"txtRangeFrom", "txtRangeTo", "txtRangeHost"}) {
      QVERIFY(!Control(name)->isEnabled());
    }
  }

  void noButtonIsADefaultButton() {
    for (QPushButton* button : window_->findChildren<QPushButton*>()) {
      QVERIFY2(!button->autoDefault() && !button->isDefault(), qPrintable(button->objectName()));
    }
  }

  void tabOrderRunsThroughAddThenRangeThenListOkCancel() {
    const QStringList expected = {"txtLocalPort", "txtLocalHost", "txtRemotePort", "txtRemoteHost",
                                  "cmdDel",       "cmdAdd",       "chkRange",      "txtRangeFrom",
                                  "txtRangeTo",   "txtRangeHost", "lviAddress",    "cmdOK",
                                  "cmdCancel"};
    QStringList order;
    QWidget* widget = Control("txtLocalPort");
    do {
      if (widget->focusPolicy() & Qt::TabFocus) order << widget->objectName();
      widget = widget->nextInFocusChain();
    } while (widget != Control("txtLocalPort") && order.size() <= expected.size());
    QCOMPARE(order, expected);
  }

  void theLocalPortFieldHasTheFocusWhenTheWindowOpens() {
    ShowAndActivate();
    QCOMPARE(QApplication::focusWidget(), Control("txtLocalPort"));
  }

  void typedCharactersPassTheDigitFilter_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::newRow("LocalPort") << "txtLocalPort"
                               << "1a2 -3b"
                               << "123";
    QTest::newRow("RemotePort") << "txtRemotePort"
                                << "x8+0."
                                << "80";
    QTest::newRow("RangeFrom") << "txtRangeFrom"
                               << "10:0/0"
                               << "1000";
    QTest::newRow("RangeTo") << "txtRangeTo"
                             << "12,49"
                             << "1249";
    QTest::newRow("LimitOfFive") << "txtLocalPort"
                                 << "1234567"
                                 << "12345";
    QTest::newRow("LocalHostUnfiltered") << "txtLocalHost"
                                         << "a b-1"
                                         << "a b-1";
    QTest::newRow("RemoteHostUnfiltered") << "txtRemoteHost"
                                          << "10.0.0.5"
                                          << "10.0.0.5";
    QTest::newRow("RangeHostUnfiltered") << "txtRangeHost"
                                         << "h-1 x"
                                         << "h-1 x";
  }

  void typedCharactersPassTheDigitFilter() {
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    window_->Logic().chkRangeClick(true);  // the range fields take keys only when enabled
    auto* edit = Control<QLineEdit>(field.toLatin1().constData());
    QTest::keyClicks(edit, typed);
    QCOMPARE(edit->text(), shown);
  }

  void backspaceWorksInAPortField() {
    auto* edit = Control<QLineEdit>("txtLocalPort");
    QTest::keyClicks(edit, "8080");
    QTest::keyClick(edit, Qt::Key_Backspace);
    QCOMPARE(edit->text(), QStringLiteral("808"));
  }

  void pastedTextIsNotFilteredButKeepsTheLimit() {
    auto* edit = Control<QLineEdit>("txtLocalPort");
    QGuiApplication::clipboard()->setText(QStringLiteral("a1b2c3d"));
    edit->paste();
    QCOMPARE(edit->text(), QStringLiteral("a1b2c"));
  }

  void enterInLocalPortMovesToLocalHostWithItsTextSelected() {
    ShowAndActivate();
    Control<QLineEdit>("txtLocalHost")->setText(QStringLiteral("host"));
    auto* port = Control<QLineEdit>("txtLocalPort");
    port->setFocus();
    QTest::keyClicks(port, "8080");
    QTest::keyClick(port, Qt::Key_Return);
    QCOMPARE(QApplication::focusWidget(), Control("txtLocalHost"));
    QCOMPARE(Control<QLineEdit>("txtLocalHost")->selectedText(), QStringLiteral("host"));
    QCOMPARE(port->text(), QStringLiteral("8080"));
  }

  void enterWalksThroughTheAddFieldsAndAdds() {
    ShowAndActivate();
    auto* localPort = Control<QLineEdit>("txtLocalPort");
    localPort->setFocus();
    QTest::keyClicks(localPort, "8080");
    QTest::keyClick(localPort, Qt::Key_Return);
    QTest::keyClicks(QApplication::focusWidget(), "lh");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);  // the keypad's Enter too
    QCOMPARE(QApplication::focusWidget(), Control("txtRemotePort"));
    QTest::keyClicks(QApplication::focusWidget(), "80");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(QApplication::focusWidget(), Control("txtRemoteHost"));
    QTest::keyClicks(QApplication::focusWidget(), "10.0.0.5");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);

    QCOMPARE(table_.Rows, (std::vector<MappingEntry>{{"8080", {"lh", "80", "10.0.0.5"}}}));
    auto* list = Control<QTreeWidget>("lviAddress");
    QCOMPARE(list->topLevelItemCount(), 1);
    const QStringList cells = {"8080", "lh", "80", "10.0.0.5"};
    for (int i = 0; i < 4; ++i) QCOMPARE(list->topLevelItem(0)->text(i), cells[i]);
    for (const char* name : {"txtLocalPort", "txtLocalHost", "txtRemotePort", "txtRemoteHost"}) {
      QVERIFY(Control<QLineEdit>(name)->text().isEmpty());
    }
  }

  void enterInTheLastPortFieldPerformsOk() {
    ShowAndActivate();
    QTest::mouseClick(Control("chkRange"), Qt::LeftButton, {}, QPoint(5, 8));
    QVERIFY(Control("txtRangeTo")->isEnabled());
    QTest::keyClicks(Control("txtRangeHost"), "10.0.0.9");
    QTest::keyClicks(Control("txtRangeFrom"), "1000");
    QTest::keyClicks(Control("txtRangeTo"), "1249");
    QTest::keyClick(Control("txtRangeTo"), Qt::Key_Return);

    QCOMPARE(ReadFile(dir_->File("Kestro.cfg")), QByteArray("1000|Yes|1249|10.0.0.9\r\n"));
    QVERIFY(!window_->isVisible());
    QCOMPARE(restarts_, 1);
    QVERIFY(sink_.shown.empty());
  }

  void addButtonAndRemoveOfNonAdjacentLines() {
    for (const char* port : {"1", "2", "3", "4"}) {
      QTest::keyClicks(Control("txtLocalPort"), port);
      QTest::keyClicks(Control("txtRemotePort"), "9");
      QTest::keyClicks(Control("txtRemoteHost"), "h");
      QTest::mouseClick(Control("cmdAdd"), Qt::LeftButton);
    }
    QCOMPARE(table_.Rows.size(), std::size_t{4});
    auto* list = Control<QTreeWidget>("lviAddress");
    list->topLevelItem(0)->setSelected(true);
    list->topLevelItem(2)->setSelected(true);
    QTest::mouseClick(Control("cmdDel"), Qt::LeftButton);

    QCOMPARE(table_.Rows.size(), std::size_t{2});
    QCOMPARE(table_.Rows[0].LocalPort, std::string("2"));
    QCOMPARE(table_.Rows[1].LocalPort, std::string("4"));
    QCOMPARE(list->topLevelItemCount(), 2);
    QCOMPARE(list->topLevelItem(1)->text(0), QStringLiteral("4"));
  }

  void addWithARequiredFieldEmptyKeepsTheTexts() {
    QTest::keyClicks(Control("txtLocalPort"), "8080");
    QTest::keyClicks(Control("txtRemotePort"), "80");
    QTest::mouseClick(Control("cmdAdd"), Qt::LeftButton);
    QVERIFY(table_.Rows.empty());
    QCOMPARE(Control<QLineEdit>("txtLocalPort")->text(), QStringLiteral("8080"));
    QCOMPARE(Control<QLineEdit>("txtRemotePort")->text(), QStringLiteral("80"));
  }

  void checkBoxFollowsWithTheRangeFieldsAndTheTable() {
    QTest::mouseClick(Control("chkRange"), Qt::LeftButton, {}, QPoint(5, 8));
    QVERIFY(table_.Range.Enabled);
    for (const char* name : {"txtRangeFrom", "txtRangeTo", "txtRangeHost"}) {
      QVERIFY(Control(name)->isEnabled());
    }
    QTest::keyClicks(Control("txtRangeHost"), "far");
    QCOMPARE(table_.Range.RangeHost, std::string("far"));
    QTest::mouseClick(Control("chkRange"), Qt::LeftButton, {}, QPoint(5, 8));
    QVERIFY(!table_.Range.Enabled);
    QVERIFY(!Control("txtRangeHost")->isEnabled());
    QCOMPARE(Control<QLineEdit>("txtRangeHost")->text(), QStringLiteral("far"));
  }

  void escapePressesCancelWhichReloadsTheFile() {
    WriteFile(dir_->File("Kestro.cfg"), "0|No|0|\r\n8080||80|10.0.0.5\r\n");
    window_->Logic().Reload();
    ShowAndActivate();
    QTest::keyClicks(Control("txtLocalPort"), "9090");
    QTest::keyClicks(Control("txtRemotePort"), "90");
    QTest::keyClicks(Control("txtRemoteHost"), "h");
    QTest::mouseClick(Control("cmdAdd"), Qt::LeftButton);
    QCOMPARE(table_.Rows.size(), std::size_t{2});

    Control("txtLocalPort")->setFocus();
    QTest::keyClick(Control("txtLocalPort"), Qt::Key_Escape);

    QVERIFY(!window_->isVisible());
    QCOMPARE(table_.Rows.size(), std::size_t{1});
    QCOMPARE(Control<QTreeWidget>("lviAddress")->topLevelItemCount(), 1);
    QCOMPARE(restarts_, 0);
  }

  void closeRequestOnlyHides() {
    ShowAndActivate();
    QTest::keyClicks(Control("txtLocalPort"), "1");
    QVERIFY(!window_->close());
    QVERIFY(!window_->isVisible());
    QCOMPARE(Control<QLineEdit>("txtLocalPort")->text(), QStringLiteral("1"));
    QVERIFY(!QFile::exists(QString::fromStdString(dir_->File("Kestro.cfg"))));
  }

  void okWithABadRangeShowsTheMessageAndStaysOpen() {
    ShowAndActivate();
    window_->Logic().chkRangeClick(true);
    QTest::keyClicks(Control("txtRangeHost"), "h");
    QTest::mouseClick(Control("cmdOK"), Qt::LeftButton);
    QCOMPARE(sink_.shown.size(), std::size_t{1});
    QCOMPARE(sink_.shown[0].text, std::string("Port range missing!"));
    QCOMPARE(sink_.shown[0].caption, std::string("Error"));
    QVERIFY(window_->isVisible());
    QCOMPARE(restarts_, 0);
  }

  void okOnAShortRowIsShownByTheGeneralFailureHandler() {
    WriteFile(dir_->File("Kestro.cfg"), "0|No|0|\r\n8081|a|81|\r\n");
    window_->Logic().Reload();
    QCOMPARE(Control<QTreeWidget>("lviAddress")->topLevelItem(0)->text(3), QString());
    QFile::remove(QString::fromStdString(dir_->File("Kestro.cfg")));
    ShowAndActivate();

    BoxWatcher boxes;
    QTest::mouseClick(Control("cmdOK"), Qt::LeftButton);

    QCOMPARE(boxes.seen.size(), std::size_t{1});
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Kestro Pro"));
    QCOMPARE(boxes.seen[0].text, QStringLiteral("List index out of bounds (2)"));
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Critical);
    QVERIFY(!window_->isVisible());
    QCOMPARE(Control<QLineEdit>("txtRangeFrom")->text(), QStringLiteral("0"));
    QVERIFY(!QFile::exists(QString::fromStdString(dir_->File("Kestro.cfg"))));
    QCOMPARE(restarts_, 0);

    // The program goes on: removing the row and pressing OK again works.
    ShowAndActivate();
    Control<QTreeWidget>("lviAddress")->topLevelItem(0)->setSelected(true);
    QTest::mouseClick(Control("cmdDel"), Qt::LeftButton);
    QTest::mouseClick(Control("cmdOK"), Qt::LeftButton);
    QCOMPARE(ReadFile(dir_->File("Kestro.cfg")), QByteArray("0|No|0|\r\n"));
    QCOMPARE(restarts_, 1);
  }

  void listShowsMissingFieldsAsEmptyCellsAndNoMoreThanThree() {
    WriteFile(dir_->File("Kestro.cfg"), "0|No|0|\r\n8080\r\n1|2|3|4|5\r\n");
    window_->Logic().Reload();
    auto* list = Control<QTreeWidget>("lviAddress");
    QCOMPARE(list->topLevelItemCount(), 2);
    QCOMPARE(list->topLevelItem(0)->text(0), QStringLiteral("8080"));
    QCOMPARE(list->topLevelItem(0)->text(1), QString());
    const QStringList cells = {"1", "2", "3", "4"};
    for (int i = 0; i < 4; ++i) QCOMPARE(list->topLevelItem(1)->text(i), cells[i]);
    QCOMPARE(Control<QLineEdit>("txtRangeFrom")->text(), QStringLiteral("0"));
  }
};

class DialogMessagesTest : public QObject {
  Q_OBJECT

 private slots:
  void boxIsModalWithOkOnlyAndNoIcon() {
    BoxWatcher boxes;
    DialogMessages messages;
    messages.ShowMessage("Socket Error # 10061\r\nConnection refused.", "Error");
    QCOMPARE(boxes.seen.size(), std::size_t{1});
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Error"));
    QCOMPARE(boxes.seen[0].text, QStringLiteral("Socket Error # 10061\nConnection refused."));
    QCOMPARE(boxes.seen[0].icon, QMessageBox::NoIcon);
    QCOMPARE(boxes.seen[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(boxes.seen[0].modality, Qt::ApplicationModal);
  }
};

}  // namespace

KESTRO_GUI_SUITE(settings, SettingsWindowTest)
KESTRO_GUI_SUITE(messages, DialogMessagesTest)

}  // namespace kestro

#include "settings_window_test.moc"
