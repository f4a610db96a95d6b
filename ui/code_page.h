#pragma once
// The program's texts are bytes in a single-byte code page, not UTF-8: the
// settings file's rows, and the messages built from them. Every place that
// shows them reads them the same way, so a byte shows as the same character
// in the list, in a field and in a message box.

#include <QString>
#include <string>
#include <string_view>

namespace kestro {

// Latin-1 maps every byte to the code point of the same number and back, so
// each byte survives display, editing and saving unchanged. A character
// typed beyond Latin-1 has no byte and becomes "?".
QString TextOfBytes(std::string_view bytes);
std::string BytesOfText(const QString& text);

// A message for a box: its bytes read as above, and the CR LF that joins
// the two lines of a socket error made a line break (a Qt label would show
// the CR).
QString MessageBoxText(std::string_view bytes);

}  // namespace kestro
