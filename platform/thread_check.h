#pragma once
// ThreadCheck: the thread that alone may touch some state. In the sanitizer
// builds a call from any other thread stops the program with a message; in
// the others the check costs nothing.

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kestro {

class ThreadCheck {
 public:
  // From now on only the calling thread passes Check.
  void Bind() { owner_ = std::this_thread::get_id(); }

  void Check([[maybe_unused]] const char* what) const {
#if defined(KESTRO_SANITIZED)
    if (owner_ != std::this_thread::get_id()) {
      std::fprintf(stderr, "%s called from a thread that does not own it\n", what);
      std::abort();
    }
#endif
  }

 private:
  std::thread::id owner_;
};

}  // namespace kestro
