/*
 * Turns access file text into rules, one line at a time, and stops at the first line it cannot
 * accept. Loading reads the whole file into a string and passes it to the same parser, so a wrong
 * rule is reported alike from either entry point. Rules gather in a local set that is moved to the
 * caller at the very end, which is why an early return leaves the caller's rules untouched.
 */
#include "app/kestrod/access/access_file.h"

#include <sstream>

#include "config/settled_read.h"

namespace kestro {

namespace {

constexpr const char* kBlanks = " \t\r";

std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

std::string ParseAccessText(const std::string& path, const std::string& text, AccessRules& rules) {
  AccessRules read;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    const auto fault = [&](const std::string& what) {
      return "kestrod: " + path + ":" + std::to_string(number) + ": " + what;
    };
    // Also in a comment: a NUL means the file is not the text it seems.
    if (line.find('\0') != std::string::npos) return fault("a NUL byte, which no rule holds");
    // Without a '#', `find` gives npos and `substr` keeps the whole line. The carriage return that
    // a CRLF file leaves at the end of each line counts as a blank and goes here.
    const std::string_view content = Trimmed(std::string_view(line).substr(0, line.find('#')));
    if (content.empty()) continue;
    const std::size_t gap = content.find_first_of(kBlanks);
    const std::string_view word = content.substr(0, gap);
    const std::string_view rule =
        gap == std::string_view::npos ? std::string_view() : Trimmed(content.substr(gap));
    if ((word != "allow" && word != "deny") || rule.empty() ||
        rule.find_first_of(kBlanks) != std::string_view::npos) {
      return fault("expected 'allow RULE' or 'deny RULE', not '" + std::string(content) + "'");
    }
    std::string why;
    auto parsed = AccessRule::Parse(word == "allow" ? AccessVerdict::kAllow : AccessVerdict::kDeny,
                                    rule, why);
    if (!parsed) return fault(why);
    read.Add(std::move(*parsed));
  }
  // Replaces what the caller held; nothing is merged.
  rules = std::move(read);
  return {};
}

std::string LoadAccessFile(const std::string& path, AccessRules& rules) {
  std::string text;
  if (const std::string why = ReadSettledFile(path, {kMaxAccessBytes}, text); !why.empty()) {
    return "kestrod: cannot read " + path + ": " + why;
  }
  return ParseAccessText(path, text, rules);
}

}  // namespace kestro
