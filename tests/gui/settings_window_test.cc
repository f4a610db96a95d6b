/*
 * Drives the settings window and the message boxes with simulated keys, clicks and clipboard use,
 * then compares the controls with the mapping table, the configuration file, the recorded messages
 * and a restart counter. SettingsWindowTest gets a new window over an empty table and its own
 * scratch directory for each test function and data row. The window already exists when a test
 * body starts, so a test that needs file content writes Kestro.cfg first and then calls Reload.
 * The window's own messages land in a RecordingSink, while boxes that really open are caught by a
 * BoxWatcher, which has to exist before the step that opens them.
 */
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
#include <QScrollBar>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>
#include <memory>

#include "platform/exception.h"
#include "tests/gui/gui_test_support.h"
#include "tests/gui/suites.h"
#include "ui/dialog_messages.h"
#include "ui/event_guard.h"
#include "ui/window_style.h"
#include "ui_settings_window.h"

namespace kestro {
namespace {

using testing::BoxWatcher;
using testing::ReadFile;
using testing::RecordingSink;
using testing::ScratchDirectory;
using testing::WriteFile;

// One object of this class serves every test function, so whatever a test changes has to be reset
// in init. The window works on the table_ and sink_ held here, which is why tests can read the
// effect of a click straight from these members.
class SettingsWindowTest : public QObject {
  Q_OBJECT

 private:
  // Looks a control up by its object name and type. A wrong name, or a control of another type,
  // ends the run through qFatal, so callers use the result without a null check.
  template <class Widget = QWidget>
  Widget* Control(const char* name) const {
    // findChild searches the whole tree, so controls inside grpAdd and grpRange are found without
    // naming their group.
    auto* widget = window_->findChild<Widget*>(QString::fromLatin1(name));
    if (widget == nullptr) qFatal("no control %s", name);
    return widget;
  }
  const Ui::TfrmMain& Ui() const { return window_->Controls(); }

  // Tests that compare QApplication::focusWidget need this first, because there is no focus widget
  // while no window of the program is active. Tests that only send keys or clicks to a named
  // control can do without it.
  void ShowAndActivate() {
    window_->show();
    window_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
  }

  std::unique_ptr<ScratchDirectory> dir_;
  SettingsHome home_;
  MappingTable table_;
  RecordingSink sink_;
  // Raised by the callback given to the window. Tests expect 1 after an OK that went through, and
  // 0 after Cancel or an OK that failed.
  int restarts_ = 0;
  // Declared last so that it is destroyed first: it works on table_ and sink_, and its callback
  // writes restarts_.
  std::unique_ptr<TfrmMain> window_;

 private slots:
  // QtTest calls this before each test function, and again before each row of a data-driven one.
  // No window exists while the table is replaced, because cleanup has already destroyed the
  // previous one.
  void init() {
    dir_ = std::make_unique<ScratchDirectory>();
    home_ = {dir_->Path()};
    table_ = MappingTable();
    sink_.shown.clear();
    restarts_ = 0;
    window_ = std::make_unique<TfrmMain>(table_, sink_, home_, [this] { ++restarts_; });
  }

  // Runs after a failed test too. The window goes before the directory its file lives in, the
  // reverse of the order in init.
  void cleanup() {
    window_.reset();
    dir_.reset();
  }

  // Places are relative to the parent, not to the window: txtRangeTo at (80, 44) inside grpRange
  // at (240, 200) lies at (320, 244) in the window. Captions include the ampersand that marks the
  // mnemonic.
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
    // This box ends at 16 + 73 = 89, one pixel past the 88 where lblLocalHost starts. The boxes
    // may overlap; labelsInARowKeepAGapBetweenTheirTexts checks that the texts do not.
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
    // The temporary byte array lives until the end of the full statement, so the pointer stays
    // valid during the lookup.
    QWidget* control = Control(name.toLatin1().constData());
    // className gives the exact class, so a control replaced by a subclass with its own Q_OBJECT
    // fails here even if it looks the same.
    QCOMPARE(QString::fromLatin1(control->metaObject()->className()), kind);
    QCOMPARE(control->geometry(), place);
    // A group box keeps its caption in title and has no text property. The tree has neither, so
    // for lviAddress the text column is not compared.
    if (auto* group = qobject_cast<QGroupBox*>(control)) {
      QCOMPARE(group->title(), text);
    } else if (control->property("text").isValid()) {
      QCOMPARE(control->property("text").toString(), text);
    }
  }

  // Checks the direct parent, on which the coordinates in the place table depend. Moving a control
  // to another parent shifts it on screen even if its geometry stays equal.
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
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    QCOMPARE(window_->minimumSize(), QSize(400, 369));
    QCOMPARE(window_->maximumSize(), QSize(400, 369));
    const Qt::WindowFlags flags = window_->windowFlags();
    // Window types share bits, Tool being made of those of Popup and Dialog, so the type is masked
    // out and compared as a whole instead of testing for a single flag.
    QCOMPARE(flags & Qt::WindowType_Mask, Qt::Tool);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // One pixel of tolerance covers integer rounding: a window 400 wide at x = 0 spans 0 to 399,
    // and QRect gives 199 as its centre.
    QVERIFY(qAbs(window_->geometry().center().x() - area.center().x()) <= 1);
    QVERIFY(qAbs(window_->geometry().center().y() - area.center().y()) <= 1);
    // Constructing the window must not show it; tests that need it on screen call ShowAndActivate.
    QVERIFY(!window_->isVisible());
  }

  void fontIsTheDesktopSansFontAt11Pixels() {
    const QFont general = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    for (QWidget* widget : {static_cast<QWidget*>(window_.get()), Control("txtLocalPort"),
                            Control("lblRemoteHost"), Control("lviAddress")}) {
      // pixelSize is -1 for a font set in points, so this also proves that the size was given in
      // pixels and does not vary with the screen's resolution.
      QCOMPARE(widget->font().pixelSize(), 11);
      QCOMPARE(widget->font().family(), general.family());
    }
  }

  // Together with the fixed sizes in the place table this catches a caption that is too long for
  // its box. The object name in the message tells which control failed.
  void everyTextFitsItsBox() {
    for (QWidget* control : window_->findChildren<QWidget*>()) {
      if (qobject_cast<QLabel*>(control) || qobject_cast<QCheckBox*>(control)) {
        QVERIFY2(!TextOverflows(*control), qPrintable(control->objectName()));
      }
    }
  }

  // Labels side by side in a row: the text of the left one ends a few
  // pixels before the right one's begins, so "Remote port:" and "Remote
  // host:" never read as one.
  void labelsInARowKeepAGapBetweenTheirTexts() {
    const struct {
      const char* left;
      const char* right;
    } rows[] = {{"lblLocalPort", "lblLocalHost"}, {"lblRemotePort", "lblRemoteHost"}};
    for (const auto& row : rows) {
      auto* left = Control<QLabel>(row.left);
      auto* right = Control<QLabel>(row.right);
      // Both labels of a pair sit in the same group box, so their x values can be compared
      // directly. With the left one at 16 and the right one at 88, the left text may be at most 69
      // pixels wide.
      const int textEnd = left->x() + left->fontMetrics().horizontalAdvance(left->text());
      QVERIFY2(right->x() - textEnd >= 3,
               qPrintable(QStringLiteral("%1 ends at %2, %3 starts at %4")
                              .arg(row.left)
                              .arg(textEnd)
                              .arg(row.right)
                              .arg(right->x())));
    }
  }

  void listIsAMultiSelectReportListWithFourColumns() {
    auto* list = Control<QTreeWidget>("lviAddress");
    QCOMPARE(list->columnCount(), 4);
    const QStringList titles = {"Local port", "Local host", "Remote port", "Remote host"};
    for (int i = 0; i < 4; ++i) QCOMPARE(list->headerItem()->text(i), titles[i]);
    // The two port columns start at 80 pixels each; the two host columns stretch and share what is
    // left of the list's width.
    QCOMPARE(list->header()->sectionSize(0), 80);
    QCOMPARE(list->header()->sectionSize(2), 80);
    QCOMPARE(list->header()->sectionResizeMode(1), QHeaderView::Stretch);
    QCOMPARE(list->header()->sectionResizeMode(3), QHeaderView::Stretch);
    QCOMPARE(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(list->editTriggers(), QAbstractItemView::NoEditTriggers);
    // Without root decoration there is no expander column, so the tree widget looks like a flat
    // table.
    QVERIFY(!list->rootIsDecorated());
  }

  void fieldLimitsAndStartState() {
    for (const char* name : {"txtLocalPort", "txtRemotePort", "txtRangeFrom", "txtRangeTo"}) {
      // Five characters are enough for the highest port, 65535.
      QCOMPARE(Control<QLineEdit>(name)->maxLength(), 5);
    }
    for (const char* name : {"txtLocalHost", "txtRemoteHost", "txtRangeHost"}) {
      // Compared with a newly made QLineEdit, so the test says that host fields keep Qt's default
      // limit without writing that number down.
      QCOMPARE(Control<QLineEdit>(name)->maxLength(), QLineEdit().maxLength());
    }
    QVERIFY(!Control<QCheckBox>("chkRange")->isChecked());
    for (const char* name : {"txtRangeFrom", "txtRangeTo", "txtRangeHost"}) {
      // The range fields start disabled because chkRange starts unchecked;
      // checkBoxFollowsWithTheRangeFieldsAndTheTable covers the change.
      QVERIFY(!Control(name)->isEnabled());
    }
  }

  // Enter moves from field to field and performs Add or OK from particular fields. A default
  // button could claim that key for itself.
  void noButtonIsADefaultButton() {
    for (QPushButton* button : window_->findChildren<QPushButton*>()) {
      QVERIFY2(!button->autoDefault() && !button->isDefault(), qPrintable(button->objectName()));
    }
  }

  // Follows Qt's focus chain once around. The chain also holds disabled widgets, which is why the
  // range fields appear here although they cannot take the focus yet. cmdDel comes before cmdAdd,
  // the reverse of their places on screen.
  void tabOrderRunsThroughAddThenRangeThenListOkCancel() {
    const QStringList expected = {"txtLocalPort", "txtLocalHost", "txtRemotePort", "txtRemoteHost",
                                  "cmdDel",       "cmdAdd",       "chkRange",      "txtRangeFrom",
                                  "txtRangeTo",   "txtRangeHost", "lviAddress",    "cmdOK",
                                  "cmdCancel"};
    QStringList order;
    QWidget* widget = Control("txtLocalPort");
    do {
      // Labels and other widgets that Tab does not stop at are part of the chain as well and are
      // skipped here.
      if (widget->focusPolicy() & Qt::TabFocus) order << widget->objectName();
      // The chain is a ring, so the walk ends back at txtLocalPort. The size check ends it after
      // one name too many, 14 instead of 13, so a wrong chain fails the comparison instead of
      // looping on.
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
    QTest::addColumn<Qt::KeyboardModifiers>("held");
    QTest::addColumn<QString>("shown");
    const auto row = [](const char* name, const char* field, const char* typed,
                        Qt::KeyboardModifiers held, const char* shown) {
      QTest::newRow(name) << QString::fromLatin1(field) << QString::fromLatin1(typed) << held
                          << QString::fromLatin1(shown);
    };
    const Qt::KeyboardModifiers none = Qt::NoModifier;
    row("LocalPort", "txtLocalPort", "1a2 -3b", none, "123");
    row("RemotePort", "txtRemotePort", "x8+0.", none, "80");
    // Six characters are typed and four are kept. Dropped characters must not count towards the
    // limit of five: cutting "10:0/0" to five before filtering would leave only "100".
    row("RangeFrom", "txtRangeFrom", "10:0/0", none, "1000");
    row("RangeTo", "txtRangeTo", "12,49", none, "1249");
    row("LimitOfFive", "txtLocalPort", "1234567", none, "12345");
    // The three host fields take letters, spaces and signs as typed, which shows that the filter
    // is tied to the port fields and not to the whole window.
    row("LocalHostUnfiltered", "txtLocalHost", "a b-1", none, "a b-1");
    row("RemoteHostUnfiltered", "txtRemoteHost", "10.0.0.5", none, "10.0.0.5");
    row("RangeHostUnfiltered", "txtRangeHost", "h-1 x", none, "h-1 x");
    // Held modifiers do not open the filter: the field inserts Alt+x and
    // Meta+x as "x". (Letters without a mnemonic in this window.)
    row("LocalPortAlt", "txtLocalPort", "1x-2", Qt::AltModifier, "12");
    row("RemotePortMeta", "txtRemotePort", "8y+0", Qt::MetaModifier, "80");
    // Control and Alt together are how AltGr can arrive. In each of these rows the digits are
    // typed with the same modifiers held and still have to get through.
    row("RangeFromAltGr", "txtRangeFrom", "1z0", Qt::ControlModifier | Qt::AltModifier, "10");
    row("RangeToShift", "txtRangeTo", "2X5", Qt::ShiftModifier, "25");
    row("RangeToAltShift", "txtRangeTo", "9Q9", Qt::AltModifier | Qt::ShiftModifier, "99");
    row("LocalHostAltUnfiltered", "txtLocalHost", "x-y", Qt::AltModifier, "x-y");
  }

  void typedCharactersPassTheDigitFilter() {
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(Qt::KeyboardModifiers, held);
    QFETCH(QString, shown);
    window_->Logic().chkRangeClick(true);  // the range fields take keys only when enabled
    auto* edit = Control<QLineEdit>(field.toLatin1().constData());
    // QTest sends the keys straight to the widget, so the window can stay hidden and the field
    // needs no focus.
    QTest::keyClicks(edit, typed, held);
    QCOMPARE(edit->text(), shown);
  }

  // The digit filter has to let shortcut keys through. The steps build on each other: Copy and Cut
  // need the selection made by SelectAll, and Undo brings back what Cut removed.
  void editingShortcutsStillWorkInAPortField() {
    auto* edit = Control<QLineEdit>("txtLocalPort");
    QTest::keyClicks(edit, "123");
    QTest::keySequence(edit, QKeySequence::SelectAll);
    QCOMPARE(edit->selectedText(), QStringLiteral("123"));
    QTest::keySequence(edit, QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("123"));
    QTest::keySequence(edit, QKeySequence::Cut);
    QCOMPARE(edit->text(), QString());
    QTest::keySequence(edit, QKeySequence::Undo);
    QCOMPARE(edit->text(), QStringLiteral("123"));
    // Drops any selection left by Undo and moves the cursor to the end, so that the paste appends:
    // "123" and "9x" give "1239x", exactly the five characters allowed.
    QTest::keyClick(edit, Qt::Key_End);
    QGuiApplication::clipboard()->setText(QStringLiteral("9x"));
    QTest::keySequence(edit, QKeySequence::Paste);  // pasted text is not filtered
    QCOMPARE(edit->text(), QStringLiteral("1239x"));
  }

  // Backspace is not a digit either, yet it must reach the field and edit it.
  void backspaceWorksInAPortField() {
    auto* edit = Control<QLineEdit>("txtLocalPort");
    QTest::keyClicks(edit, "8080");
    QTest::keyClick(edit, Qt::Key_Backspace);
    QCOMPARE(edit->text(), QStringLiteral("808"));
  }

  void pastedTextIsNotFilteredButKeepsTheLimit() {
    auto* edit = Control<QLineEdit>("txtLocalPort");
    QGuiApplication::clipboard()->setText(QStringLiteral("a1b2c3d"));
    // Pasting does not go through key events, so letters get in, but QLineEdit still cuts the
    // seven characters to the first five.
    edit->paste();
    QCOMPARE(edit->text(), QStringLiteral("a1b2c"));
  }

  void enterInLocalPortMovesToLocalHostWithItsTextSelected() {
    ShowAndActivate();
    // The field needs some text beforehand, since a selection in an empty field could not be told
    // from none.
    Control<QLineEdit>("txtLocalHost")->setText(QStringLiteral("host"));
    auto* port = Control<QLineEdit>("txtLocalPort");
    port->setFocus();
    QTest::keyClicks(port, "8080");
    QTest::keyClick(port, Qt::Key_Return);
    QCOMPARE(QApplication::focusWidget(), Control("txtLocalHost"));
    QCOMPARE(Control<QLineEdit>("txtLocalHost")->selectedText(), QStringLiteral("host"));
    QCOMPARE(port->text(), QStringLiteral("8080"));
  }

  // Keys go to whatever widget has the focus, so a move to the wrong field puts the text in the
  // wrong column and fails the comparison with the table. The Enter in txtRemoteHost, the last
  // field, performs the Add.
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

    // A row keeps the local port apart from its other values, which follow as local host, remote
    // port and remote host.
    QCOMPARE(table_.Rows, (std::vector<MappingEntry>{{"8080", {"lh", "80", "10.0.0.5"}}}));
    auto* list = Control<QTreeWidget>("lviAddress");
    QCOMPARE(list->topLevelItemCount(), 1);
    const QStringList cells = {"8080", "lh", "80", "10.0.0.5"};
    for (int i = 0; i < 4; ++i) QCOMPARE(list->topLevelItem(0)->text(i), cells[i]);
    for (const char* name : {"txtLocalPort", "txtLocalHost", "txtRemotePort", "txtRemoteHost"}) {
      // A successful Add empties all four fields, ready for the next mapping. A refused one leaves
      // them alone, as addWithARequiredFieldEmptyKeepsTheTexts shows.
      QVERIFY(Control<QLineEdit>(name)->text().isEmpty());
    }
  }

  void enterInTheLastPortFieldPerformsOk() {
    ShowAndActivate();
    // The click goes near the left edge, where the check box has its indicator, instead of the
    // default middle of a control 121 pixels wide.
    QTest::mouseClick(Control("chkRange"), Qt::LeftButton, {}, QPoint(5, 8));
    QVERIFY(Control("txtRangeTo")->isEnabled());
    QTest::keyClicks(Control("txtRangeHost"), "10.0.0.9");
    QTest::keyClicks(Control("txtRangeFrom"), "1000");
    QTest::keyClicks(Control("txtRangeTo"), "1249");
    QTest::keyClick(Control("txtRangeTo"), Qt::Key_Return);

    // The first line of the file holds the range as from, Yes or No, to, and host. The table has
    // no rows, so it is the only line, and it ends in CR LF.
    QCOMPARE(ReadFile(dir_->File("Kestro.cfg")), QByteArray("1000|Yes|1249|10.0.0.9\r\n"));
    QVERIFY(!window_->isVisible());
    QCOMPARE(restarts_, 1);
    QVERIFY(sink_.shown.empty());
  }

  // Removing rows shifts the ones behind them. Taking out index 0 and then index 2 of 1, 2, 3, 4
  // one after the other would leave 2 and 3; the expected result is 2 and 4.
  void addButtonAndRemoveOfNonAdjacentLines() {
    for (const char* port : {"1", "2", "3", "4"}) {
      // Each Add empties the fields, so typing starts from nothing in every round. The local host
      // is left out because it is optional.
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

  // Add, Remove and OK are run in turn on one long list. Items are looked up by index after each
  // step, so the test does not depend on item objects surviving an update.
  void addAndRemoveKeepTheListsSelectionAndScrollPosition() {
    QByteArray file = "0|No|0|\r\n";
    for (int port = 1; port <= 40; ++port) file += QByteArray::number(port) + "||9|h\r\n";
    WriteFile(dir_->File("Kestro.cfg"), file);
    window_->Logic().Reload();
    ShowAndActivate();
    auto* list = Control<QTreeWidget>("lviAddress");
    QScrollBar& scroll = *list->verticalScrollBar();
    // Without enough rows to scroll, setValue(10) would be clamped to a smaller value and the
    // later comparisons would fail for a reason unrelated to the window.
    QVERIFY(scroll.maximum() > 10);
    scroll.setValue(10);
    // Rows count from 0 and ports from 1, so index 11 is the line with port 12.
    list->topLevelItem(11)->setSelected(true);

    QTest::keyClicks(Control("txtLocalPort"), "41");
    QTest::keyClicks(Control("txtRemotePort"), "9");
    QTest::keyClicks(Control("txtRemoteHost"), "h");
    QTest::mouseClick(Control("cmdAdd"), Qt::LeftButton);
    QCOMPARE(list->topLevelItemCount(), 41);
    QCOMPARE(list->topLevelItem(40)->text(0), QStringLiteral("41"));
    QCOMPARE(scroll.value(), 10);
    QVERIFY(list->topLevelItem(11)->isSelected());

    // Removes the line still selected from before the Add. Port 13 then moves up to index 11, and
    // 41 rows become 40.
    QTest::mouseClick(Control("cmdDel"), Qt::LeftButton);
    QCOMPARE(table_.Rows.size(), std::size_t{40});
    QCOMPARE(table_.Rows[11].LocalPort, std::string("13"));
    QCOMPARE(list->topLevelItem(11)->text(0), QStringLiteral("13"));
    QCOMPARE(scroll.value(), 10);

    list->topLevelItem(12)->setSelected(true);
    QTest::mouseClick(Control("cmdOK"), Qt::LeftButton);
    QCOMPARE(restarts_, 1);
    QVERIFY(list->topLevelItem(12)->isSelected());
    QCOMPARE(scroll.value(), 10);
  }

  // The window shows each byte as the character with the same number, byte E4 as U+00E4, and
  // writes it back the same way. Reading the file as UTF-8 would replace these bytes and damage it
  // on the next save.
  void everyByteOfTheFileSurvivesDisplayEditAndSave() {
    QByteArray high;  // 0x80 to 0xFF: none of them is UTF-8 text on its own
    for (int byte = 0x80; byte <= 0xFF; ++byte) high += static_cast<char>(byte);
    QString shown;
    for (int code = 0x80; code <= 0xFF; ++code) shown += QChar(code);
    WriteFile(dir_->File("Kestro.cfg"),
              "1000|Yes|1249|" + high + "\r\n8080|" + high + "|80|" + high + "\r\n");
    window_->Logic().Reload();
    auto* list = Control<QTreeWidget>("lviAddress");
    QCOMPARE(list->topLevelItem(0)->text(1), shown);
    QCOMPARE(list->topLevelItem(0)->text(3), shown);
    QCOMPARE(Control<QLineEdit>("txtRangeHost")->text(), shown);

    // Edited as the user edits: pasted into the Add fields and, reversed,
    // into the range host.
    QString reversed = shown;
    // Reversed text differs from the loaded text, so a field that kept its old value, or swapped
    // hosts, would show up in the saved file.
    std::reverse(reversed.begin(), reversed.end());
    QByteArray highReversed = high;
    std::reverse(highReversed.begin(), highReversed.end());
    const auto paste = [](QLineEdit* edit, const QString& text) {
      QGuiApplication::clipboard()->setText(text);
      // The range host already holds text from the file; selecting it first makes the paste
      // replace it instead of adding to it.
      edit->selectAll();
      edit->paste();
    };
    paste(Control<QLineEdit>("txtRangeHost"), reversed);
    QTest::keyClicks(Control("txtLocalPort"), "9090");
    paste(Control<QLineEdit>("txtLocalHost"), reversed);
    QTest::keyClicks(Control("txtRemotePort"), "90");
    paste(Control<QLineEdit>("txtRemoteHost"), shown);
    QTest::mouseClick(Control("cmdAdd"), Qt::LeftButton);
    QCOMPARE(list->topLevelItem(1)->text(1), reversed);

    QTest::mouseClick(Control("cmdOK"), Qt::LeftButton);
    // Expected are the range line with its new host, the loaded row unchanged, and then the added
    // row, in the order of the table.
    QCOMPARE(ReadFile(dir_->File("Kestro.cfg")), "1000|Yes|1249|" + highReversed + "\r\n8080|" +
                                                     high + "|80|" + high + "\r\n9090|" +
                                                     highReversed + "|90|" + high + "\r\n");
    QVERIFY(sink_.shown.empty());
  }

  // The remote host is the required field missing here. Nothing is added, and the typed ports stay
  // so that the user can complete the entry.
  void addWithARequiredFieldEmptyKeepsTheTexts() {
    QTest::keyClicks(Control("txtLocalPort"), "8080");
    QTest::keyClicks(Control("txtRemotePort"), "80");
    QTest::mouseClick(Control("cmdAdd"), Qt::LeftButton);
    QVERIFY(table_.Rows.empty());
    QCOMPARE(Control<QLineEdit>("txtLocalPort")->text(), QStringLiteral("8080"));
    QCOMPARE(Control<QLineEdit>("txtRemotePort")->text(), QStringLiteral("80"));
  }

  // The table follows each change at once, without OK. Unchecking only disables the fields: the
  // host "far" stays in its field.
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
    // One row from the file and one added. Cancel has to bring this back to the single row of the
    // file.
    QCOMPARE(table_.Rows.size(), std::size_t{2});

    // The clicks before may have left the focus elsewhere, so it is put into a field, as when a
    // user presses Escape while typing.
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
    // close returns false because the window refuses the close event and hides instead. Unlike
    // Cancel, this leaves the typed text as it was, and no file is written.
    QVERIFY(!window_->close());
    QVERIFY(!window_->isVisible());
    QCOMPARE(Control<QLineEdit>("txtLocalPort")->text(), QStringLiteral("1"));
    QVERIFY(!QFile::exists(QString::fromStdString(dir_->File("Kestro.cfg"))));
  }

  void okWithABadRangeShowsTheMessageAndStaysOpen() {
    ShowAndActivate();
    // Switches the range on while both of its port fields are still empty, which is what OK has to
    // object to.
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
    // The row has values for local host and remote port only; the trailing separator adds no third
    // one. Counting from 0, the remote host would be value 2, the index named in the message
    // below.
    WriteFile(dir_->File("Kestro.cfg"), "0|No|0|\r\n8081|a|81|\r\n");
    window_->Logic().Reload();
    QCOMPARE(Control<QTreeWidget>("lviAddress")->topLevelItem(0)->text(3), QString());
    // With the loaded file gone, its absence after the click proves that the failing OK wrote
    // nothing.
    QFile::remove(QString::fromStdString(dir_->File("Kestro.cfg")));
    ShowAndActivate();

    // Set up before the click because the box opens while the click is being handled, and the
    // record is read right after it.
    BoxWatcher boxes;
    QTest::mouseClick(Control("cmdOK"), Qt::LeftButton);

    QCOMPARE(boxes.seen.size(), std::size_t{1});
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Kestro Pro"));
    QCOMPARE(boxes.seen[0].text, QStringLiteral("List index out of bounds (2)"));
    QCOMPARE(boxes.seen[0].icon, QMessageBox::Critical);
    // A failure of this kind finds the window already hidden, unlike the bad range, which keeps it
    // open. There is no restart, since the save did not complete.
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

  // A line with only a port gets three empty cells. In 1|2|3|4|5 the value 5 has no column and is
  // not shown.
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

// Checks the boxes themselves, without a settings window: those opened by DialogMessages and those
// RunGuarded opens for an exception.
class DialogMessagesTest : public QObject {
  Q_OBJECT

 public:
  // Public and declared with Q_ENUM so that QtTest can use it as the type of a data column.
  enum class Box { kMessage, kGeneralFailure };
  Q_ENUM(Box)

 private slots:
  void boxIsModalWithOkOnlyAndNoIcon() {
    BoxWatcher boxes;
    DialogMessages messages;
    messages.ShowMessage("Socket Error # 10061\r\nConnection refused.", "Error");
    QCOMPARE(boxes.seen.size(), std::size_t{1});
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Error"));
    // Windows line ends in the message reach the box as a single LF.
    QCOMPARE(boxes.seen[0].text, QStringLiteral("Socket Error # 10061\nConnection refused."));
    QCOMPARE(boxes.seen[0].icon, QMessageBox::NoIcon);
    QCOMPARE(boxes.seen[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(boxes.seen[0].modality, Qt::ApplicationModal);
  }

  // Both boxes show a message's bytes as the settings window shows the
  // file's (one character per byte) and make a socket error's CR LF a line
  // break.
  void bothBoxesShowBytesAsTheWindowDoes_data() {
    QTest::addColumn<Box>("box");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("shown");
    const QString eight =
        QStringLiteral("'8") + QChar(0xE4) + QStringLiteral("' is not a valid integer value.");
    // Runs the same four messages through both boxes, eight rows in all, so that the two cannot
    // drift apart in how they show text.
    for (const Box box : {Box::kMessage, Box::kGeneralFailure}) {
      const char* name = box == Box::kMessage ? "message" : "general failure";
      QTest::addRow("%s: byte E4", name)
          << box << QByteArray("'8\xE4' is not a valid integer value.") << eight;
      QTest::addRow("%s: CR LF", name)
          << box << QByteArray("Socket Error # 10061\r\nConnection refused.")
          << QStringLiteral("Socket Error # 10061\nConnection refused.");
      // Bytes that are not UTF-8 at all: each one is shown, none is lost.
      QTest::addRow("%s: high bytes", name)
          << box << QByteArray("a\xC3\x28\xFF.") << QStringLiteral("a\u00C3(\u00FF.");
      // Only CR LF together is a line end; a CR alone is a byte like others.
      QTest::addRow("%s: CR alone", name) << box << QByteArray("a\rb.") << QStringLiteral("a\rb.");
    }
  }

  void bothBoxesShowBytesAsTheWindowDoes() {
    QFETCH(Box, box);
    QFETCH(QByteArray, message);
    QFETCH(QString, shown);
    BoxWatcher boxes;
    // Copies the bytes as they are, without any decoding on the way.
    const std::string bytes = message.toStdString();
    if (box == Box::kMessage) {
      DialogMessages().ShowMessage(bytes, "Error");
    } else {
      // The exception must not leave RunGuarded: it ends up as a box, and the test goes on to the
      // comparison below.
      RunGuarded([&] { throw Exception(bytes); });
    }
    QCOMPARE(boxes.seen.size(), std::size_t{1});
    QCOMPARE(boxes.seen[0].text, shown);
  }
};

}  // namespace

// The first argument becomes the name the suite is run by. Names must be unique among all suites,
// because emplace keeps the first entry and drops a later one of the same name.
KESTRO_GUI_SUITE(settings, SettingsWindowTest)
KESTRO_GUI_SUITE(messages, DialogMessagesTest)

}  // namespace kestro

#include "settings_window_test.moc"
