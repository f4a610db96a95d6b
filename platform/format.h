#pragma once
// The message formatter: "%s" takes a text, "%d" an integer and "%%" is a
// literal percent sign. Arguments beyond those the format uses are ignored;
// a directive without an argument stays empty, so a malformed format can
// never read past its arguments.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace kestro {

class FormatArg {
 public:
  FormatArg(std::string_view text) : value_(text) {}  // NOLINT: implicit by design
  FormatArg(const std::string& text) : value_(std::string_view(text)) {}      // NOLINT
  FormatArg(const char* text) : value_(std::string_view(text)) {}             // NOLINT
  FormatArg(long long number) : value_(static_cast<std::int64_t>(number)) {}  // NOLINT
  FormatArg(long number) : value_(static_cast<std::int64_t>(number)) {}       // NOLINT
  FormatArg(int number) : value_(static_cast<std::int64_t>(number)) {}        // NOLINT
  FormatArg(unsigned number) : value_(static_cast<std::int64_t>(number)) {}   // NOLINT

  const std::variant<std::string_view, std::int64_t>& Value() const { return value_; }

 private:
  std::variant<std::string_view, std::int64_t> value_;
};

std::string Format(std::string_view format, std::initializer_list<FormatArg> args);

}  // namespace kestro
