# One switch selects the sanitizer set for the whole build tree, so that
# every library and test in it is instrumented the same way.
set(KESTRO_SANITIZER "" CACHE STRING "none, address (ASan+UBSan), thread (TSan) or fuzzer")

if(KESTRO_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(KESTRO_SANITIZED=1)
elseif(KESTRO_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(KESTRO_SANITIZED=1)
elseif(KESTRO_SANITIZER STREQUAL "fuzzer")
  # libFuzzer needs clang; the libraries get coverage instrumentation and the
  # fuzz targets link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(KESTRO_SANITIZED=1)
elseif(NOT KESTRO_SANITIZER STREQUAL "")
  message(FATAL_ERROR "Unknown KESTRO_SANITIZER '${KESTRO_SANITIZER}'")
endif()
