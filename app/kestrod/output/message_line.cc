#include "app/kestrod/output/message_line.h"

namespace kestro {

std::string MessageLine(std::string_view text) {
  std::string line;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\r\n");
    const std::string_view part = text.substr(0, end);
    if (!part.empty()) {
      if (!line.empty()) line += ' ';
      line += part;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // Some texts end in a blank of their own ("Operation would block. ").
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

}  // namespace kestro
