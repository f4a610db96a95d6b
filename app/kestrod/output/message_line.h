#pragma once
// Messages written for a dialog may span lines (a socket error is "Socket
// Error # N", CR LF, then the system's text). A log wants one line per
// event, so the lines are joined with one blank; empty parts are left out,
// and so are blanks at the end, so an error without a text, or with a text
// that ends in a blank, gives no trailing blank.

#include <string>
#include <string_view>

namespace kestro {

std::string MessageLine(std::string_view text);

}  // namespace kestro
