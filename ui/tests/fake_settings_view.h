#pragma once
// A settings window without a toolkit: it keeps the Add fields' texts and
// the selection that a test sets, and writes what the logic asks of it to
// one event log that the message sink and the restart share, so that a
// test can check the order of hide, save, message and restart.

#include <map>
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
  }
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
