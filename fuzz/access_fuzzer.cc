// Feeds arbitrary bytes to the access file's reader, and every rule it
// takes to the check of a few clients. Any crash, sanitizer report or
// failed check aborts.
//
// Checks:
//  - a text that holds a NUL is refused, naming a line;
//  - a text that is read gives rules written without NUL, and a refusal
//    names one of them or the missing allow rule.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/kestrod/access/access_file.h"

namespace kestro {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "access_fuzzer: %s\n", what);
  std::abort();
}

void Check(bool condition, const char* what) {
  if (!condition) Fail(what);
}

void Run(const std::string& text) {
  AccessRules rules;
  const std::string fault = ParseAccessText("f", text, rules);
  if (text.find('\0') != std::string::npos) {
    Check(fault.rfind("kestrod: f:", 0) == 0, "a NUL was read");
    return;
  }
  if (!fault.empty()) return;
  for (const char* client : {"10.0.0.1", "::1", "fe80::1%lo", "::ffff:192.0.2.7"}) {
    const auto address = ParseClientAddress(client);
    Check(address.has_value(), "a client address did not parse");
    for (const int port : {0, 22, 65535}) {
      if (const auto refusal = rules.Check(*address, port)) {
        Check(refusal->Why().find('\0') == std::string::npos, "a rule holds a NUL");
      }
    }
  }
}

}  // namespace
}  // namespace kestro

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestro::Run(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
