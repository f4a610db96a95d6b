#include "ui/settings_window.h"

#include <QCloseEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QShortcut>
#include <QTreeWidgetItem>
#include <utility>

#include "ui/code_page.h"
#include "ui/event_guard.h"
#include "ui/typed_characters.h"
#include "ui/window_style.h"
#include "ui_settings_window.h"

namespace kestro {

namespace {

// One line of the list: the local port, then positions 0 to 2 of the row;
// missing positions show as empty cells, positions from 3 on are not shown.
QTreeWidgetItem* Line(const MappingEntry& row) {
  auto* line = new QTreeWidgetItem();
  line->setText(0, TextOfBytes(row.LocalPort));
  for (std::size_t i = 0; i < row.Fields.size() && i < 3; ++i) {
    line->setText(static_cast<int>(i) + 1, TextOfBytes(row.Fields[i]));
  }
  return line;
}

// Setting a field to the text it already shows would move its cursor and
// drop its undo history.
void ShowText(QLineEdit& field, const std::string& text) {
  const QString shown = TextOfBytes(text);
  if (field.text() != shown) field.setText(shown);
}

// The fields that have key handlers; txtRangeHost has none.
constexpr SettingsField HookedFields[] = {SettingsField::LocalPort,  SettingsField::LocalHost,
                                          SettingsField::RemotePort, SettingsField::RemoteHost,
                                          SettingsField::RangeFrom,  SettingsField::RangeTo};

constexpr std::size_t Index(SettingsField field) {
  return static_cast<std::size_t>(field);
}

}  // namespace

TfrmMain::TfrmMain(MappingTable& table, MessageSink& messages, const SettingsHome& home,
                   SettingsLogic::Restart restart)
    : ui_(std::make_unique<Ui::TfrmMain>()),
      logic_(table, *this, messages, home, std::move(restart)) {
  ui_->setupUi(this);
  // A tool window: small caption, close box only, not resizable (the form
  // fixes the size).
  setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  setFont(DesktopSansFont(WindowFontPixels));
  FitTextsToTheirBoxes(*this);

  QHeaderView& header = *ui_->lviAddress->header();
  header.setSectionsMovable(false);
  for (const int column : {0, 2}) {
    header.setSectionResizeMode(column, QHeaderView::Interactive);
    header.resizeSection(column, 80);
  }
  for (const int column : {1, 3}) header.setSectionResizeMode(column, QHeaderView::Stretch);

  fields_ = {ui_->txtLocalPort, ui_->txtLocalHost, ui_->txtRemotePort, ui_->txtRemoteHost,
             ui_->txtRangeFrom, ui_->txtRangeTo,   ui_->txtRangeHost};
  for (const SettingsField field : HookedFields) Field(field)->installEventFilter(this);
  ConnectHandlers();
  // The tab order starts with the local port; so does the window.
  ui_->txtLocalPort->setFocus(Qt::OtherFocusReason);
  CenterOnScreen(*this);
}

TfrmMain::~TfrmMain() = default;

void TfrmMain::ConnectHandlers() {
  connect(ui_->cmdAdd, &QPushButton::clicked, this, Guarded([this] { logic_.cmdAddClick(); }));
  connect(ui_->cmdDel, &QPushButton::clicked, this, Guarded([this] { logic_.cmdDelClick(); }));
  connect(ui_->cmdOK, &QPushButton::clicked, this, Guarded([this] { logic_.cmdOKClick(); }));
  connect(ui_->cmdCancel, &QPushButton::clicked, this,
          Guarded([this] { logic_.cmdCancelClick(); }));
  connect(ui_->chkRange, &QCheckBox::clicked, this,
          Guarded([this] { logic_.chkRangeClick(ui_->chkRange->isChecked()); }));
  for (const SettingsField field :
       {SettingsField::RangeFrom, SettingsField::RangeTo, SettingsField::RangeHost}) {
    // textEdited, not textChanged: only the user's edits go into the table,
    // never the window showing the table.
    connect(Field(field), &QLineEdit::textEdited, this, Guarded([this, field] {
              logic_.RangeFieldEdited(field, BytesOfText(Field(field)->text()));
            }));
  }
  // Esc presses Cancel; no button is a default button.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, ui_->cmdCancel, &QPushButton::click);
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  bool mayClose = false;
  RunGuarded([&] { mayClose = logic_.FormCloseQuery(); });
  if (mayClose) {
    event->accept();
  } else {
    event->ignore();
  }
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
  const std::optional<SettingsField> field = HookedField(watched);
  if (!field) return QWidget::eventFilter(watched, event);
  const std::u32string typed = TypedCharacters(*static_cast<QKeyEvent*>(event));
  if (typed.empty()) return false;

  bool discard = false;
  const bool handled = RunGuarded([&] {
    for (const char32_t key : typed) {
      if (logic_.KeyPress(*field, key) == KeyVerdict::Discard) discard = true;
    }
  });
  // A handler that failed did not finish, so its character is not typed.
  return discard || !handled;
}

QLineEdit* TfrmMain::Field(SettingsField field) const {
  return fields_[Index(field)];
}

std::optional<SettingsField> TfrmMain::HookedField(const QObject* watched) const {
  for (const SettingsField field : HookedFields) {
    if (Field(field) == watched) return field;
  }
  return std::nullopt;
}

std::string TfrmMain::FieldText(SettingsField field) const {
  return BytesOfText(Field(field)->text());
}

void TfrmMain::SetFieldText(SettingsField field, const std::string& text) {
  ShowText(*Field(field), text);
}

std::vector<int> TfrmMain::SelectedRows() const {
  std::vector<int> rows;
  const QTreeWidget& list = *ui_->lviAddress;
  for (int i = 0; i < list.topLevelItemCount(); ++i) {
    if (list.topLevelItem(i)->isSelected()) rows.push_back(i);
  }
  return rows;
}

void TfrmMain::ShowTable(const MappingTable& table) {
  QTreeWidget& list = *ui_->lviAddress;
  list.clear();
  QList<QTreeWidgetItem*> lines;
  lines.reserve(static_cast<qsizetype>(table.Rows.size()));
  for (const MappingEntry& row : table.Rows) lines.append(Line(row));
  list.addTopLevelItems(lines);
  ShowRangeRule(table.Range);
}

void TfrmMain::AppendRow(const MappingEntry& row) {
  ui_->lviAddress->addTopLevelItem(Line(row));
}

void TfrmMain::RemoveRows(const std::vector<int>& positions) {
  QTreeWidget& list = *ui_->lviAddress;
  for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
    delete list.takeTopLevelItem(*it);
  }
}

void TfrmMain::ShowRangeRule(const RangeRule& range) {
  ui_->chkRange->setChecked(range.Enabled);
  ShowText(*ui_->txtRangeFrom, range.FirstPort);
  ShowText(*ui_->txtRangeTo, range.LastPort);
  ShowText(*ui_->txtRangeHost, range.RangeHost);
}

void TfrmMain::SetRangeFieldsEnabled(bool enabled) {
  for (QLineEdit* field : {ui_->txtRangeFrom, ui_->txtRangeTo, ui_->txtRangeHost}) {
    field->setEnabled(enabled);
  }
}

void TfrmMain::FocusAndSelectAll(SettingsField field) {
  QLineEdit& edit = *Field(field);
  edit.setFocus(Qt::OtherFocusReason);
  edit.selectAll();
}

void TfrmMain::HideWindow() {
  hide();
}

}  // namespace kestro
