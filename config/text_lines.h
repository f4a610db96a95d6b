#pragma once
// The line-break rule of the settings file: CR LF, a lone LF and a lone CR
// each end a line ("\n\r" is therefore two breaks), and a break at the very
// end of the text does not start another, empty line.

#include <string_view>
#include <vector>

namespace kestro {

// Yields the lines of a text one by one, without their breaks; the lines
// view into the text.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  // False once every line has been read.
  bool Next(std::string_view& line);

 private:
  std::string_view text_;
  std::size_t start_ = 0;
};

// The number, from 1, of the line that holds the first NUL byte of `text`;
// 0 when it holds none.
std::size_t LineOfFirstNul(std::string_view text);

// All lines of `text` at once.
std::vector<std::string_view> SplitLines(std::string_view text);

}  // namespace kestro
