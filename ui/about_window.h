#pragma once
// The About window frmAbout, built from forms/about_window.ui. Each About
// command makes a new one; it is not modal and destroys itself when closed.

#include <QWidget>
#include <memory>

namespace Ui {
class TfrmAbout;
}

namespace kestro {

class TfrmAbout : public QWidget {
  Q_OBJECT

 public:
  explicit TfrmAbout(QWidget* parent = nullptr);
  ~TfrmAbout() override;

  const Ui::TfrmAbout& Controls() const { return *ui_; }

 private:
  std::unique_ptr<Ui::TfrmAbout> ui_;
};

}  // namespace kestro
