# Helpers that every folder's CMakeLists.txt uses to declare its targets.
#
#   marrowdale_add_library(name [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...] [NO_UNITY])
#       A static library. Without SOURCES it takes every *.cpp of the folder.
#       With MARROWDALE_UNITY (the default) its sources compile in unity batches:
#       two sources of one library must then not define the same name in an
#       anonymous namespace (or as static). NO_UNITY opts the library out; one
#       file opts out with set_source_files_properties(f PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON).
#   marrowdale_add_executable(name SOURCES ... [DEPS ...])
#   marrowdale_add_test(name SOURCES ... [DEPS ...] [LABELS unit] [TIMEOUT s] [COST c] [ENV K=V ...] [UNITY])
#       A GoogleTest program registered with ctest under its labels. COST orders a fresh
#       build tree's entries (no timings recorded yet): the highest first; give the long
#       programs a cost near their seconds, so that none of them starts last and runs alone. A source that a library
#       already compiles (a shared fixture of tests/support) is linked from it instead. With
#       MARROWDALE_PCH (the default) it compiles against one shared precompiled
#       <gtest/gtest.h>. Its own sources compile at MARROWDALE_TEST_OPTIMIZATION (Debug);
#       UNITY compiles them in unity batches (with MARROWDALE_TEST_UNITY, the default): for
#       programs of several sources on the same heavy headers, whose file-local names differ.
#       PROGRAM p puts the sources into the shared test program p (made on first use, in unity
#       batches) instead of a program of their own; the ctest entry name runs p filtered to the
#       tests that its sources define (TEST, TEST_F and TEST_P, each on one line). One program
#       for many small tests of one subsystem compiles their common headers and links once.
#       An entry in which some test skipped (GTEST_SKIP) and none failed shows as skipped
#       (SKIP_RETURN_CODE, see tests/support/test_main.cpp), not as passed.
#   marrowdale_link_test_main(target)
#       Our test main for a GoogleTest program made with add_executable.
#   marrowdale_add_fuzzer(name SOURCES ... [DEPS ...] CORPUS dir [SECONDS n] [RUNS n])
#       In the clang fuzz build: the libFuzzer program (`make fuzz`). In the test build:
#       the same LLVMFuzzerTestOneInput linked with our replay driver
#       (fuzz/support/fuzz_replay_main.cpp) and registered as the ctest entry
#       fuzz-smoke.<name>: every seed, then RUNS (default 4000) seeded mutations,
#       stopping early after SECONDS (default 5). Sources that a library target
#       already compiles are not compiled again: the program links that library.
#   marrowdale_add_benchmark(name SOURCES ... [DEPS ...])

get_filename_component(MARROWDALE_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# The exit status of a test program whose run skipped some test and failed none (its main is
# tests/support/test_main.cpp): every ctest entry of a test program reports it as skipped. A
# ctest entry added with add_test of its own sets SKIP_RETURN_CODE to this as well.
set(MARROWDALE_TEST_SKIPPED_STATUS 77)

function(marrowdale_add_subdirectories root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS
       "${MARROWDALE_SOURCE_ROOT}/${root}/CMakeLists.txt")
  list(SORT lists)
  # Folders named support (fixtures shared by tests) come first, so that a test listing one of
  # their sources links their library instead of compiling the source again.
  set(support "")
  set(others "")
  foreach(list_file IN LISTS lists)
    get_filename_component(dir "${list_file}" DIRECTORY)
    if(dir MATCHES "/corpus" OR dir MATCHES "/fixtures")
      continue()
    elseif(dir MATCHES "/support$")
      list(APPEND support "${dir}")
    else()
      list(APPEND others "${dir}")
    endif()
  endforeach()
  foreach(dir IN LISTS support others)
    add_subdirectory("${dir}")
  endforeach()
endfunction()

function(marrowdale_target_defaults target)
  target_compile_options(${target} PRIVATE ${MARROWDALE_WARNINGS})
  target_include_directories(${target} PUBLIC "${MARROWDALE_SOURCE_ROOT}/src")
endfunction()

function(marrowdale_add_library name)
  cmake_parse_arguments(A "NO_UNITY" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  marrowdale_target_defaults(${name})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  if(MARROWDALE_UNITY AND NOT A_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MARROWDALE_UNITY_BATCH_SIZE})
    # A source included into a unity file is no longer the main file, so g++ would report every
    # class of ours that holds a type from that source's anonymous namespace (a pimpl's Impl).
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  # Remember which library compiles each source, so other targets can link it instead.
  foreach(source IN LISTS A_SOURCES)
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    set_property(GLOBAL PROPERTY "MARROWDALE_SOURCE_OWNER:${source}" ${name})
  endforeach()
endfunction()

function(marrowdale_add_executable name)
  cmake_parse_arguments(A "" "OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  marrowdale_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  if(A_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME "${A_OUTPUT_NAME}")
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
endfunction()

function(marrowdale_add_test name)
  cmake_parse_arguments(A "UNITY" "TIMEOUT;PROGRAM;COST" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    if("interop" IN_LIST A_LABELS)
      set(A_TIMEOUT 180)  # third-party peers: bounded even when a peer hangs
    else()
      set(A_TIMEOUT 300)
    endif()
  endif()
  _marrowdale_owned_sources(sources libraries ${A_SOURCES})
  if(A_PROGRAM)
    _marrowdale_shared_test_program(${A_PROGRAM} "${sources}" "${libraries};${A_DEPS}")
    _marrowdale_test_filter(filter ${sources})
    add_test(NAME ${name} COMMAND ${A_PROGRAM} "--gtest_filter=${filter}")
    _marrowdale_test_properties(${name} "${A_LABELS}" ${A_TIMEOUT} "${A_ENV}" "${A_COST}")
    return()
  endif()
  add_executable(${name} ${sources})
  _marrowdale_test_compile_settings(${name} ${A_UNITY})
  target_link_libraries(${name} PRIVATE ${libraries} ${A_DEPS} GTest::gtest GTest::gmock)
  marrowdale_link_test_main(${name})
  marrowdale_use_test_pch(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  add_test(NAME ${name} COMMAND ${name})
  _marrowdale_test_properties(${name} "${A_LABELS}" ${A_TIMEOUT} "${A_ENV}" "${A_COST}")
endfunction()

# The compile settings of a test program's own sources: warnings, the g++ switch below, the
# test optimization, unity batches when asked (unity ON/OFF).
function(_marrowdale_test_compile_settings target unity)
  marrowdale_target_defaults(${target})
  # g++ 12 mistakes asio's coroutine-frame allocator for a mismatched new/delete pair wherever a
  # coroutine body is inlined into the code that starts it.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
  _marrowdale_test_optimization(${target})
  if(unity AND MARROWDALE_TEST_UNITY)
    # The sources of one program share their headers' code (coroutine frames, asio plumbing): a
    # batch compiles it once. Its sources must then not define the same file-local name twice.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MARROWDALE_TEST_UNITY_BATCH_SIZE})
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# Links the main of our test programs (tests/support/test_main.cpp, compiled once) into the
# GoogleTest program `target`, in place of GoogleTest's own.
function(marrowdale_link_test_main target)
  if(NOT TARGET marrowdale_test_main)
    add_library(marrowdale_test_main STATIC "${MARROWDALE_SOURCE_ROOT}/tests/support/test_main.cpp")
    marrowdale_target_defaults(marrowdale_test_main)
    target_compile_definitions(marrowdale_test_main PRIVATE
      MARROWDALE_TEST_SKIPPED_STATUS=${MARROWDALE_TEST_SKIPPED_STATUS})
    target_link_libraries(marrowdale_test_main PUBLIC GTest::gtest)
  endif()
  target_link_libraries(${target} PRIVATE marrowdale_test_main)
endfunction()

# Labels, time limit, environment, skipped status and cost of the ctest entry name. The entry
# runs a whole program or the tests of some of its sources: it shows as skipped when any test it
# ran skipped and none failed, as failed when any failed.
function(_marrowdale_test_properties name labels timeout extra_env cost)
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout}
                       SKIP_RETURN_CODE ${MARROWDALE_TEST_SKIPPED_STATUS})
  # A fresh build tree has no timings yet: start the longest programs first (their own COST),
  # then the other programs with servers and peers, so that a long one does not begin last
  # and run alone.
  if(cost)
    set_tests_properties(${name} PROPERTIES COST ${cost})
  elseif("integration" IN_LIST labels OR "interop" IN_LIST labels)
    set_tests_properties(${name} PROPERTIES COST 100)
  endif()
  set(env "MARROWDALE_SOURCE_DIR=${MARROWDALE_SOURCE_ROOT}" "MARROWDALE_BINARY_DIR=${CMAKE_BINARY_DIR}")
  list(APPEND env ${extra_env})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
endfunction()

# Adds sources and link items to the shared test program (marrowdale_add_test PROGRAM), made on
# first use. Its own sources must not define the same file-local name twice (unity batches).
function(_marrowdale_shared_test_program program sources links)
  if(NOT TARGET ${program})
    add_executable(${program})
    _marrowdale_test_compile_settings(${program} ON)
    target_link_libraries(${program} PRIVATE GTest::gtest GTest::gmock)
    marrowdale_link_test_main(${program})
    marrowdale_use_test_pch(${program})
    set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  endif()
  target_sources(${program} PRIVATE ${sources})
  target_link_libraries(${program} PRIVATE ${links})
endfunction()

# _marrowdale_test_filter(out source...)
#   A --gtest_filter value that selects exactly the tests the sources define: Suite.Name for
#   TEST and TEST_F, Prefix/Suite.Name/Param for TEST_P.
function(_marrowdale_test_filter out)
  set(patterns "")
  foreach(source IN LISTS ARGN)
    file(STRINGS "${source}" lines REGEX "^[ \t]*TEST(_F|_P)?\\([ \t]*[A-Za-z0-9_]+[ \t]*,[ \t]*[A-Za-z0-9_]+[ \t]*\\)")
    foreach(line IN LISTS lines)
      string(REGEX MATCH "TEST(_F|_P)?\\([ \t]*([A-Za-z0-9_]+)[ \t]*,[ \t]*([A-Za-z0-9_]+)" _ "${line}")
      if(CMAKE_MATCH_1 STREQUAL "_P")
        list(APPEND patterns "*/${CMAKE_MATCH_2}.${CMAKE_MATCH_3}/*")
      else()
        list(APPEND patterns "${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
      endif()
    endforeach()
  endforeach()
  if(NOT patterns)
    message(FATAL_ERROR "no TEST, TEST_F or TEST_P on one line in ${ARGN}")
  endif()
  list(JOIN patterns ":" filter)
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()

function(marrowdale_add_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS;SECONDS;RUNS" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SECONDS)
    set(A_SECONDS 5)
  endif()
  if(NOT A_RUNS)
    set(A_RUNS 4000)
  endif()
  get_filename_component(corpus "${A_CORPUS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(MARROWDALE_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_include_directories(${name} PRIVATE "${MARROWDALE_SOURCE_ROOT}/src")
    target_link_libraries(${name} PRIVATE ${A_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzzers")
    set_property(GLOBAL APPEND PROPERTY MARROWDALE_FUZZERS ${name})
    set_property(GLOBAL APPEND PROPERTY MARROWDALE_FUZZER_CORPORA "${name}\t${corpus}")
  elseif(MARROWDALE_TESTS)
    _marrowdale_owned_sources(sources libraries ${A_SOURCES})
    _marrowdale_fuzz_replay_driver()
    add_executable(${name} ${sources})
    marrowdale_target_defaults(${name})
    target_link_libraries(${name} PRIVATE marrowdale_fuzz_replay ${libraries} ${A_DEPS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz-replay")
    add_test(NAME fuzz-smoke.${name}
             COMMAND ${name} --runs=${A_RUNS} --seconds=${A_SECONDS} --seed=1
                     "--artifact-dir=${CMAKE_BINARY_DIR}/fuzz-work/${name}" "${corpus}")
    set_tests_properties(fuzz-smoke.${name} PROPERTIES LABELS fuzz-smoke TIMEOUT 120
                         ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")
  endif()
endfunction()

# The test programs' own optimization level (MARROWDALE_TEST_OPTIMIZATION) in Debug builds; it
# comes after the build's flags, so it wins.
function(_marrowdale_test_optimization target)
  if(MARROWDALE_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:${MARROWDALE_TEST_OPTIMIZATION}>)
  endif()
endfunction()

# _marrowdale_owned_sources(sources_out libraries_out source...)
#   Splits the sources of a program into those it compiles itself and the libraries that
#   already compile the others (marrowdale_add_library records them), which it links instead.
function(_marrowdale_owned_sources sources_out libraries_out)
  set(sources "")
  set(libraries "")
  foreach(source IN LISTS ARGN)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_property(owner GLOBAL PROPERTY "MARROWDALE_SOURCE_OWNER:${path}")
    if(owner)
      list(APPEND libraries ${owner})
    else()
      list(APPEND sources "${path}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES libraries)
  set(${sources_out} ${sources} PARENT_SCOPE)
  set(${libraries_out} ${libraries} PARENT_SCOPE)
endfunction()

# The libFuzzer stand-in of the test build, compiled once for every fuzz target.
function(_marrowdale_fuzz_replay_driver)
  if(NOT TARGET marrowdale_fuzz_replay)
    add_library(marrowdale_fuzz_replay OBJECT "${MARROWDALE_SOURCE_ROOT}/fuzz/support/fuzz_replay_main.cpp")
    marrowdale_target_defaults(marrowdale_fuzz_replay)
  endif()
endfunction()

function(marrowdale_add_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  marrowdale_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
endfunction()

# Whether any of the given link items is, or links through its libraries, one of the targets
# in the variable named by wanted.
function(_marrowdale_links_any out wanted)
  set(pending ${ARGN})
  set(seen "")
  set(found OFF)
  while(pending AND NOT found)
    list(POP_FRONT pending item)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item IN_LIST seen OR NOT TARGET ${item})
      continue()
    endif()
    list(APPEND seen ${item})
    if(item IN_LIST ${wanted})
      set(found ON)
    else()
      get_target_property(next ${item} INTERFACE_LINK_LIBRARIES)
      if(next)
        list(APPEND pending ${next})
      endif()
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# marrowdale_use_test_pch(target)
#   Compiles target against the shared precompiled <gtest/gtest.h>. Call after
#   target_link_libraries. No-op without MARROWDALE_PCH, and for programs that link Qt
#   (position-independent code, which the shared header is not built as).
function(marrowdale_use_test_pch target)
  if(NOT MARROWDALE_PCH)
    return()
  endif()
  get_target_property(links ${target} LINK_LIBRARIES)
  set(qt Qt6::Core Qt6::Gui Qt6::Widgets)
  _marrowdale_links_any(uses_qt qt ${links})
  if(uses_qt)
    return()
  endif()
  if(NOT TARGET marrowdale_pch_gtest)
    # One small library owns the precompiled header; the tests reuse it.
    set(source "${CMAKE_BINARY_DIR}/pch/marrowdale_pch_gtest.cpp")
    file(CONFIGURE OUTPUT "${source}" CONTENT "// owner of the tests' precompiled header\n")
    add_library(marrowdale_pch_gtest STATIC "${source}")
    marrowdale_target_defaults(marrowdale_pch_gtest)
    target_link_libraries(marrowdale_pch_gtest PRIVATE GTest::gtest)
    target_precompile_headers(marrowdale_pch_gtest PRIVATE <gtest/gtest.h>)
    # A precompiled header serves only compiles at its own optimization level.
    _marrowdale_test_optimization(marrowdale_pch_gtest)
  endif()
  target_precompile_headers(${target} REUSE_FROM marrowdale_pch_gtest)
  # Should a program's flags ever differ from the header's, g++ parses the header text
  # instead: a warning, not a failed build.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-error=invalid-pch>)
endfunction()
