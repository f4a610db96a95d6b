#pragma once
// The settings window frmMain: a thin Qt view over SettingsLogic. It is
// built from forms/settings_window.ui, shows the mapping table, hands every
// user action to the logic inside the event guard, and does what the logic
// asks of it. It is hidden, never closed, while the program runs.

#include <QWidget>
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "config/mapping_table.h"
#include "config/message_sink.h"
#include "ui/settings_logic.h"
#include "ui/settings_view.h"

class QLineEdit;

namespace Ui {
class TfrmMain;
}

namespace kestro {

class TfrmMain : public QWidget, private SettingsView {
  Q_OBJECT

 public:
  // `table`, `messages` and `home` outlive the window; `home` may be filled
  // in after construction (the program chooses it at start-up).
  TfrmMain(MappingTable& table, MessageSink& messages, const SettingsHome& home,
           SettingsLogic::Restart restart);
  ~TfrmMain() override;

  SettingsLogic& Logic() { return logic_; }

  // The form's controls, for the tray program and the tests.
  const Ui::TfrmMain& Controls() const { return *ui_; }

 protected:
  void closeEvent(QCloseEvent* event) override;  // FormCloseQuery
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ConnectHandlers();
  QLineEdit* Field(SettingsField field) const;
  std::optional<SettingsField> HookedField(const QObject* watched) const;

  // SettingsView
  std::string FieldText(SettingsField field) const override;
  void SetFieldText(SettingsField field, const std::string& text) override;
  std::vector<int> SelectedRows() const override;
  void ShowTable(const MappingTable& table) override;
  void AppendRow(const MappingEntry& row) override;
  void RemoveRows(const std::vector<int>& positions) override;
  void ShowRangeRule(const RangeRule& range) override;
  void SetRangeFieldsEnabled(bool enabled) override;
  void FocusAndSelectAll(SettingsField field) override;
  void HideWindow() override;

  std::unique_ptr<Ui::TfrmMain> ui_;
  std::array<QLineEdit*, 7> fields_{};  // by SettingsField
  SettingsLogic logic_;
};

}  // namespace kestro
