# Compiler launcher, warnings, sanitizer flags and build-speed settings shared by every target.
option(MARROWDALE_UNITY "Compile each library in unity batches (fewer, larger translation units)" ON)
set(MARROWDALE_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch of a library")
set(MARROWDALE_DEBUG_INFO "full" CACHE STRING
    "Debug information of Debug builds: full, or lines (line tables only: enough for sanitizer and crash stacks, and cheaper to build)")
set_property(CACHE MARROWDALE_DEBUG_INFO PROPERTY STRINGS full lines)
option(MARROWDALE_PCH "Precompile GoogleTest once for every test program" ON)
option(MARROWDALE_TEST_UNITY "Compile the sources of test programs marked UNITY in unity batches" ON)
set(MARROWDALE_TEST_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch of a test program")
# Test programs spend their build time compiling coroutine-heavy test code (most of it frames and
# asio plumbing emitted from headers), not running it: their own sources compile unoptimized in
# Debug builds. The libraries under test keep the build's optimization level.
set(MARROWDALE_TEST_OPTIMIZATION "-O0" CACHE STRING
    "Optimization of the test programs' own sources in Debug builds (empty: the build's own)")

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # ccache 4.7 takes settings from the environment only, hence env.
  set(_ccache_env "")
  if(CMAKE_GENERATOR MATCHES "Ninja")
    # A compile that misses the cache costs no extra preprocessor run: ccache takes the included
    # files from the dependency file that the compiler writes anyway (-MD, which Ninja asks for).
    list(APPEND _ccache_env CCACHE_DEPEND=1)
  endif()
  if(MARROWDALE_PCH)
    # ccache caches compiles that use a precompiled header only with these relaxations; the
    # header is rebuilt whenever its inputs change, so its time stamps carry no information.
    list(APPEND _ccache_env "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime")
  endif()
  if(_ccache_env)
    set(_launcher env ${_ccache_env} "${CCACHE_PROGRAM}")
  else()
    set(_launcher "${CCACHE_PROGRAM}")
  endif()
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
  if(MARROWDALE_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Lets ccache see which precompiled header a compile uses.
    add_compile_options(-fpch-preprocess)
  endif()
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

if(MARROWDALE_DEBUG_INFO STREQUAL "lines")
  # The last -g option wins over the build type's and the sanitizer flags' -g.
  add_compile_options($<$<CONFIG:Debug>:-g1>)
elseif(NOT MARROWDALE_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "MARROWDALE_DEBUG_INFO must be full or lines, not ${MARROWDALE_DEBUG_INFO}")
endif()

# Release programs are optimized across library boundaries at link time. A control request runs
# a long path once (handshake, session, request, teardown) rather than a hot loop, and the
# smaller program that results (about 45 % smaller) takes about 10 % less time for it. Test,
# sanitizer and fuzz builds keep separate compilation.
option(MARROWDALE_LTO "Link-time optimization of Release builds" ON)
set(MARROWDALE_USE_LTO OFF)
if(MARROWDALE_LTO AND CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT MARROWDALE_SANITIZE AND NOT MARROWDALE_FUZZ)
  include(CheckIPOSupported)
  check_ipo_supported(RESULT _marrowdale_ipo OUTPUT _marrowdale_ipo_output LANGUAGES C CXX)
  if(_marrowdale_ipo)
    set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
    set(MARROWDALE_USE_LTO ON)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # g++ 12 names the temporaries in a coroutine's frame per translation unit, so the frames
      # of one inline coroutine compiled in two units differ only in those names; the link-time
      # type check reports each such pair as an ODR violation.
      add_link_options(-Wno-odr)
    endif()
  else()
    message(STATUS "Link-time optimization unavailable: ${_marrowdale_ipo_output}")
  endif()
endif()

# lld links the large, statically linked test programs in about 60 % of the CPU time of ld.bfd.
# It cannot read GCC's link-time-optimization objects, so an optimized GCC build links with the
# compiler's default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" MARROWDALE_HAVE_LLD)
if(MARROWDALE_HAVE_LLD AND NOT (MARROWDALE_USE_LTO AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"))
  add_link_options(-fuse-ld=lld)
endif()

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # Test programs link every library they use statically; compressed debug sections keep each
  # under a third of its size (sanitizer stacks and debuggers read them as they are).
  add_link_options($<$<CONFIG:Debug>:LINKER:--compress-debug-sections=zlib>)
  if(MARROWDALE_SANITIZE)
    # The sanitizers' static data (source locations, type descriptors, global redzones) holds a
    # pointer for every check; in a position-independent program each is a dynamic relocation,
    # about a third of a test program's size on disk and applied again at every start. Test
    # programs need no address randomization.
    check_linker_flag(CXX "-no-pie" MARROWDALE_HAVE_NO_PIE)
    if(MARROWDALE_HAVE_NO_PIE)
      add_link_options(-no-pie)
    endif()
  endif()
endif()
