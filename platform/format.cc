/*
 * Walks the format once, copying plain characters and putting the next argument in place of each
 * "%s" or "%d". The argument's own type decides how it is written, so either directive takes a
 * text or a number.
 */
#include "platform/format.h"

#include <vector>

namespace kestro {

namespace {

void Append(std::string& out, const FormatArg& arg) {
  if (const auto* text = std::get_if<std::string_view>(&arg.Value())) {
    out += *text;
  } else {
    out += std::to_string(std::get<std::int64_t>(arg.Value()));
  }
}

}  // namespace

std::string Format(std::string_view format, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16);
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    const char directive = format[i + 1];
    if (directive == '%') {
      out += '%';
      ++i;
    } else if (directive == 's' || directive == 'd') {
      if (next != args.end()) Append(out, *next++);
      ++i;
    } else {
      // Only the percent sign is copied here; the next round copies the letter, so "%x" stays
      // "%x".
      out += c;
    }
  }
  return out;
}

}  // namespace kestro
