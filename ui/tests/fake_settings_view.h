#pragma once
// A settings window without a toolkit: it keeps the Add fields' texts and
// the selection that a test sets, and writes what the logic asks of it to
// one event log that the message sink and the restart share, so that a
// test can check the order of hide, save, message and restart.

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/message_sink.h"
#include "ui/settings_view.h"

namespace kestro::testing {

using EventLog = std::vector<std::string>;

inline std::string FieldName(SettingsField field) {
  switch (field) {
    case SettingsField::LocalPort:
      return "LocalPort";
    case SettingsField::LocalHost:
      return "LocalHost";
    case SettingsField::RemotePort:
      return "RemotePort";
    case SettingsField::RemoteHost:
      return "RemoteHost";
    case SettingsField::RangeFrom:
      return "RangeFrom";
    case SettingsField::RangeTo:
      return "RangeTo";
    case SettingsField::RangeHost:
      return "RangeHost";
  }
  return "?";
}

class FakeSettingsView : public SettingsView {
 public:
  explicit FakeSettingsView(EventLog& log) : log_(log) {}

  std::string FieldText(SettingsField field) const override {
    const auto it = texts.find(field);
    return it == texts.end() ? std::string() : it->second;
  }
  void SetFieldText(SettingsField field, const std::string& text) override { texts[field] = text; }
  std::vector<int> SelectedRows() const override { return selected; }
  void ShowTable(const MappingTable& table) override {
    shown = table;
    selected.clear();  // a rebuilt list has no selection
    ++rebuilds;
  }
  void AppendRow(const MappingEntry& row) override { shown.Rows.push_back(row); }
  void RemoveRows(const std::vector<int>& positions) override {
    for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
      if (static_cast<std::size_t>(*it) >= shown.Rows.size()) {
        throw std::logic_error("a line the list does not show was removed");
      }
      shown.Rows.erase(shown.Rows.begin() + *it);
      std::erase(selected, *it);
      for (int& line : selected) {
        if (line > *it) --line;
      }
    }
  }
  void ShowRangeRule(const RangeRule& range) override { shown.Range = range; }
  void SetRangeFieldsEnabled(bool enabled) override { rangeFieldsEnabled = enabled; }
  void FocusAndSelectAll(SettingsField field) override {
    log_.push_back("focus " + FieldName(field));
  }
  void HideWindow() override {
    visible = false;
    log_.push_back("hide");
  }

  std::map<SettingsField, std::string> texts;
  std::vector<int> selected;
  MappingTable shown;  // the table as last shown
  int rebuilds = 0;    // whole-list rebuilds, which lose selection and scrolling
  bool rangeFieldsEnabled = false;
  bool visible = true;

 private:
  EventLog& log_;
};

class LoggingSink : public MessageSink {
 public:
  explicit LoggingSink(EventLog& log) : log_(log) {}
  void ShowMessage(const std::string& text, const std::string& caption) override {
    log_.push_back(caption + ": " + text);
  }

 private:
  EventLog& log_;
};

}  // namespace kestro::testing
