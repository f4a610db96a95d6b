/*
 * Builds a TfrmAbout in each test function and reads back its geometry, texts, fonts, flags and
 * closing behaviour. Child widgets are found by object name through Control, so renaming one in
 * the form breaks these tests. The icon test depends on the application's window icon being set
 * before the suite runs. Only the closing test shows the window and lets it destroy itself; the
 * others keep it on the stack and must therefore never close it.
 */
#include "ui/about_window.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "tests/gui/suites.h"
#include "ui/window_style.h"
#include "ui_about_window.h"

namespace kestro {
namespace {

// Compared exactly with the label's text. Adjacent literals join without a separator, so each
// piece but the last carries its own trailing space.
const char* const Description =
    "TCP/IP compatible multi-port mapping program. Although this program has been fully tested, "
    "I will not take any responsibility of any kind of damage this program could cause or could "
    "be caused with it.";

class AboutWindowTest : public QObject {
  Q_OBJECT

 private:
  // Searches the whole child tree by name and type. A miss ends the process through qFatal, so
  // callers can use the result without a null check.
  template <class Widget = QWidget>
  static Widget* Control(const TfrmAbout& window, const char* name) {
    auto* widget = window.findChild<Widget*>(QString::fromLatin1(name));
    if (widget == nullptr) qFatal("no control %s", name);
    return widget;
  }

 private slots:
  void controlsHaveTheirPlacesSizesAndTexts_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("place");
    QTest::addColumn<QString>("text");
    QTest::newRow("Image1") << "Image1" << QRect(72, 16, 41, 33) << "";
    QTest::newRow("lblTitle") << "lblTitle" << QRect(8, 56, 169, 25) << "Kestro Pro";
    QTest::newRow("lblVersion") << "lblVersion" << QRect(7, 80, 169, 17) << "v1.2";
    QTest::newRow("lblDescription") << "lblDescription" << QRect(8, 104, 169, 89) << Description;
    QTest::newRow("cmdOK") << "cmdOK" << QRect(56, 210, 81, 25) << "&OK";
  }

  void controlsHaveTheirPlacesSizesAndTexts() {
    QFETCH(QString, name);
    QFETCH(QRect, place);
    QFETCH(QString, text);
    TfrmAbout window;
    QWidget* control = Control(window, name.toLatin1().constData());
    QCOMPARE(control->geometry(), place);
    // Read as a property because QWidget itself has no text(); one test can thus serve both labels
    // and the button.
    QCOMPARE(control->property("text").toString(), text);
  }

  void labelsAreCentredWithTheirFonts() {
    TfrmAbout window;
    QCOMPARE(window.font().pixelSize(), 11);
    const struct {
      const char* name;
      int pixels;
      bool bold;
    } labels[] = {{"lblTitle", 21, true}, {"lblVersion", 13, true}, {"lblDescription", 11, false}};
    for (const auto& label : labels) {
      auto* control = Control<QLabel>(window, label.name);
      QCOMPARE(control->font().pixelSize(), label.pixels);
      QCOMPARE(control->font().bold(), label.bold);
      QVERIFY(control->alignment() & Qt::AlignHCenter);
    }
    QVERIFY(Control<QLabel>(window, "lblDescription")->wordWrap());
  }

  void everyTextFitsItsBox() {
    TfrmAbout window;
    for (QLabel* label : window.findChildren<QLabel*>()) {
      QVERIFY2(!TextOverflows(*label), qPrintable(label->objectName()));
    }
  }

  void showsTheProgramsIconAt32Pixels() {
    TfrmAbout window;
    const QPixmap icon = Control<QLabel>(window, "Image1")->pixmap();
    QVERIFY(!icon.isNull());
    // This size is divided by the pixmap's device pixel ratio: 64 by 64 pixels at ratio 2 still
    // count as 32 by 32.
    QCOMPARE(icon.deviceIndependentSize().toSize(), QSize(32, 32));
  }

  void isAFixedWindowWithACloseBoxCentredOnTheScreen() {
    TfrmAbout window;
    QCOMPARE(window.objectName(), QStringLiteral("frmAbout"));
    QCOMPARE(window.windowTitle(), QStringLiteral("About"));
    QCOMPARE(window.size(), QSize(184, 257));
    QCOMPARE(window.minimumSize(), window.maximumSize());
    QVERIFY(window.windowFlags() & Qt::WindowCloseButtonHint);
    QVERIFY(
        !(window.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    QCOMPARE(window.windowModality(), Qt::NonModal);
    QVERIFY(window.testAttribute(Qt::WA_DeleteOnClose));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // One pixel of tolerance absorbs the integer rounding in QRect::center().
    QVERIFY(qAbs(window.geometry().center().x() - area.center().x()) <= 1);
    QVERIFY(qAbs(window.geometry().center().y() - area.center().y()) <= 1);
    QVERIFY(!Control<QPushButton>(window, "cmdOK")->autoDefault());
  }

  void okClosesAndDestroysTheWindow() {
    // On the heap because WA_DeleteOnClose makes the window delete itself; the QPointer turns null
    // when that happens.
    QPointer<TfrmAbout> window = new TfrmAbout();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QTest::mouseClick(Control(*window, "cmdOK"), Qt::LeftButton);
    // Closing only schedules the deletion, so events have to be processed before the pointer can
    // become null.
    QVERIFY(QTest::qWaitFor([&] { return window.isNull(); }));
  }
};

}  // namespace

KESTRO_GUI_SUITE(about, AboutWindowTest)

}  // namespace kestro

#include "about_window_test.moc"
