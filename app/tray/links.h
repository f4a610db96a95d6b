#pragma once
// The addresses behind the tray menu's Homepage and E-Mail commands, kept
// in this one place. The .example domain is reserved: these stay
// placeholders until the product has real addresses.

#include <string_view>

namespace kestro {

inline constexpr std::string_view HomepageAddress = "https://kestro.example/";
inline constexpr std::string_view EMailAddress = "mailto:support@kestro.example";

}  // namespace kestro
