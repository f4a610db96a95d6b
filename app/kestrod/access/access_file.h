#pragma once
// The access file (--access FILE): one rule per line, "allow RULE" or
// "deny RULE" (see access_rule.h), with blank lines and "#" comments, also
// at the end of a line. Read at start-up and at every reload.

#include <cstddef>
#include <string>

#include "app/kestrod/access/access_rules.h"

namespace kestro {

// The largest access file read: tens of thousands of rules, each of which
// every client is checked against.
inline constexpr std::size_t kMaxAccessBytes = 1 << 20;

// Reads the rules of `path` into `rules`, read as settled_read.h says (a
// regular file of at most kMaxAccessBytes). Returns the line that names the
// file, the line number and the fault ("kestrod: FILE:LINE: ..."), with
// `rules` unchanged, when the file cannot be read or a line is wrong; an
// empty string once it is read.
[[nodiscard]] std::string LoadAccessFile(const std::string& path, AccessRules& rules);

// The same for the file's text, for the tests; `path` only names it.
[[nodiscard]] std::string ParseAccessText(const std::string& path, const std::string& text,
                                          AccessRules& rules);

}  // namespace kestro
