# Sanitizer and fuzzer flags apply to the whole tree so that every library
# linked into a test or fuzz target is instrumented the same way.
# GCC's flow warnings misfire on instrumented code.
# Every test program links most of the tree statically, so instrumented
# builds keep their debug sections compressed: a sanitizer tree is about a
# third smaller.
if(NOT SANITIZE STREQUAL "")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-array-bounds -Wno-use-after-free -Wno-maybe-uninitialized)
  endif()
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

if(SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT SANITIZE STREQUAL "")
  message(FATAL_ERROR "SANITIZE must be 'address' or 'thread', not '${SANITIZE}'")
endif()

if(FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FUZZ=ON needs clang: configure with CC=clang CXX=clang++")
  endif()
  # A fuzz build runs under ASan+UBSan, or under TSan alone with
  # SANITIZE=thread (the two runtimes do not mix).
  if(SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=fuzzer-no-link)
  else()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
endif()
