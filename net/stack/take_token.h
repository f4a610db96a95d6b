#pragma once

#include <string>
#include <string_view>

namespace kestro {

// Cuts the text before the first `delimiter` off `input`. Without a
// delimiter the whole input is the token. With `remove`, the token and its
// delimiter leave `input`.
std::string TakeToken(std::string& input, std::string_view delimiter, bool remove);

}  // namespace kestro
