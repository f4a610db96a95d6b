# Warnings every target of ours is built with. CI turns them into errors
# through KESTRO_WERROR (on in every preset).
option(KESTRO_WERROR "Treat warnings as errors" OFF)

add_library(kestro_warnings INTERFACE)
target_compile_options(kestro_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
  -Wformat=2 -Wmissing-declarations)
# Clang checks who holds which lock (see platform/thread_annotations.h).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(kestro_warnings INTERFACE -Wthread-safety)
endif()
if(KESTRO_WERROR)
  target_compile_options(kestro_warnings INTERFACE -Werror)
endif()
