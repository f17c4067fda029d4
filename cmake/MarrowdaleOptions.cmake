# Compiler launcher, warnings and sanitizer flags shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

if(MARROWDALE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "fuzz targets need clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g -O1)
  add_link_options(-fsanitize=address,undefined)
elseif(MARROWDALE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g -O1)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
endif()

# Warnings for our own targets only (see marrowdale_target_defaults).
set(MARROWDALE_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND MARROWDALE_WARNINGS -Werror)
  # g++ 12's flow analysis at -O3 reports false positives inside the standard library
  # headers (memcpy bounds and overlap, optional members); they stay warnings there.
  foreach(flag array-bounds restrict maybe-uninitialized stringop-overflow stringop-overread)
    list(APPEND MARROWDALE_WARNINGS "$<$<CONFIG:Release>:-Wno-error=${flag}>")
  endforeach()
endif()
