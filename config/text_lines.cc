/*
 * Cuts text into lines ended by CR LF, a lone CR or a lone LF. Both free functions loop over
 * LineReader::Next, so they agree on what a line is.
 */
#include "config/text_lines.h"

namespace kestro {

bool LineReader::Next(std::string_view& line) {
  // A break at the very end adds no empty last line: "a\n" is one line.
  if (start_ >= text_.size()) return false;
  const std::size_t brk = text_.find_first_of("\r\n", start_);
  if (brk == std::string_view::npos) {
    line = text_.substr(start_);
    start_ = text_.size();
    return true;
  }
  line = text_.substr(start_, brk - start_);
  const bool crlf = text_[brk] == '\r' && brk + 1 < text_.size() && text_[brk + 1] == '\n';
  start_ = brk + (crlf ? 2 : 1);
  return true;
}

std::size_t LineOfFirstNul(std::string_view text) {
  const std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return 0;
  // Keeps the NUL itself, so one that starts a line is counted there: "a\n\0" gives 2, not 1.
  LineReader reader(text.substr(0, nul + 1));
  std::size_t number = 0;
  for (std::string_view line; reader.Next(line);) ++number;
  return number;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  LineReader reader(text);
  for (std::string_view line; reader.Next(line);) lines.push_back(line);
  return lines;
}

}  // namespace kestro
