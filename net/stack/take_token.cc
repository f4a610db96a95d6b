/*
 * Splits text by plain substring search at the leftmost match, each call scanning from the start
 * of `input`.
 */
#include "net/stack/take_token.h"

namespace kestro {

std::string TakeToken(std::string& input, std::string_view delimiter, bool remove) {
  // find matches an empty delimiter at 0, so a loop of removing calls would never advance; treat
  // it as absent.
  const std::size_t at = delimiter.empty() ? std::string::npos : input.find(delimiter);
  if (at == std::string::npos) {
    std::string token = input;
    if (remove) input.clear();
    return token;
  }
  std::string token = input.substr(0, at);
  if (remove) input.erase(0, at + delimiter.size());
  return token;
}

}  // namespace kestro
