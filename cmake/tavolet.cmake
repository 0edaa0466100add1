# Test programs compile as unity builds: their objects spend most of their time generating the same GoogleTest,
# JSON and standard-library code again in every file (both sanitizers instrument all of it), and a batch of
# test files generates it once. The files of one batch share one translation unit, so their file-local helpers
# and fixtures must have distinct names (and X11's macros must not leak into the next file). A file whose
# helpers clash with another's ("redefinition of ... {anonymous}::code_of") goes into its program's SEPARATE
# list and compiles on its own; a program whose files mostly clash opts out with NO_UNITY.
# TAVOLET_TEST_UNITY_BATCH test files make one object (0: the whole program in one object, which checks
# every pair of files at once; OFF: no unity build at all).
set(TAVOLET_TEST_UNITY_BATCH 8 CACHE STRING "Test and library files per unity object (0: all in one, OFF: none)")

# tavolet_test_program(<target> [NO_UNITY] [SEPARATE sources...]): the build settings every test program shares.
function(tavolet_test_program target)
  cmake_parse_arguments(arg "NO_UNITY" "" "SEPARATE" ${ARGN})
  if(NOT arg_NO_UNITY AND TAVOLET_TEST_UNITY_BATCH MATCHES "^[0-9]+$")
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TAVOLET_TEST_UNITY_BATCH})
    if(arg_SEPARATE)
      set_source_files_properties(${arg_SEPARATE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()
endfunction()

# tavolet_desktop_tests(<cost> tests...): tests that run real programs under a private X server, labelled
# "desktop" (ctest -L desktop / -LE desktop). The cost is about the test's seconds on a 2-core machine: CTest
# starts the costliest first, so that on a fresh clone (no timings recorded yet) the long real-program entries
# do not start last and leave one core idle at the end; short unit tests fill the gaps.
function(tavolet_desktop_tests cost)
  set_tests_properties(${ARGN} PROPERTIES COST ${cost} LABELS desktop)
endfunction()

# tavolet_library(<folder> [DEPS targets...] [SEPARATE files...]): the static library tavolet_<folder> from
# src/<folder>/*.cpp. Every library is also linked into the executable, in the order the folders are added.
# Libraries compile as unity builds too, for the same reason as the tests (the JSON, standard-library and
# sanitizer code of shared headers generated once a batch): a file whose file-local names clash with a
# neighbour's goes into SEPARATE and compiles on its own.
function(tavolet_library folder)
  cmake_parse_arguments(arg "" "" "DEPS;SEPARATE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cpp)
  add_library(tavolet_${folder} STATIC ${sources})
  tavolet_test_program(tavolet_${folder} SEPARATE ${arg_SEPARATE})
  target_include_directories(tavolet_${folder} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tavolet_${folder} PUBLIC ${arg_DEPS})
  set_property(GLOBAL APPEND PROPERTY TAVOLET_APP_LIBRARIES tavolet_${folder})
endfunction()

# tavolet_tests(<folder> [SHARDS n] [DESKTOP_COST s] [NO_UNITY] [DEPS targets...] [SOURCES extra...]
# [SEPARATE files...]): one test executable, tavolet_<folder>_tests, from tests/<folder>/*_test.cpp, registered
# with CTest (NO_UNITY and SEPARATE: see tavolet_test_program; DESKTOP_COST: see tavolet_desktop_tests, for
# each shard). Tests get their own temporary folders; nothing is shared. With SHARDS, CTest runs it as n
# entries <folder>_0 .. <folder>_<n-1>, each a share of its tests (GoogleTest's sharding): a suite of
# real-program tests that takes minutes then runs side by side and no entry comes near the per-test time-out.
function(tavolet_tests folder)
  cmake_parse_arguments(arg "NO_UNITY" "SHARDS;DESKTOP_COST" "DEPS;SOURCES;SEPARATE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_executable(tavolet_${folder}_tests ${sources} ${arg_SOURCES})
  set(unity "")
  if(arg_NO_UNITY)
    set(unity NO_UNITY)
  endif()
  tavolet_test_program(tavolet_${folder}_tests ${unity} SEPARATE ${arg_SEPARATE})
  target_link_libraries(tavolet_${folder}_tests PRIVATE ${arg_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_include_directories(tavolet_${folder}_tests PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  set(environment
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${PROJECT_SOURCE_DIR}/tests/ubsan.supp;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")
  if(arg_SHARDS)
    math(EXPR last "${arg_SHARDS} - 1")
    foreach(index RANGE ${last})
      add_test(NAME ${folder}_${index} COMMAND tavolet_${folder}_tests --gtest_brief=1)
      set_tests_properties(${folder}_${index} PROPERTIES ENVIRONMENT
        "${environment};GTEST_TOTAL_SHARDS=${arg_SHARDS};GTEST_SHARD_INDEX=${index}")
      if(arg_DESKTOP_COST)
        tavolet_desktop_tests(${arg_DESKTOP_COST} ${folder}_${index})
      endif()
    endforeach()
  else()
    add_test(NAME ${folder} COMMAND tavolet_${folder}_tests --gtest_brief=1)
    set_tests_properties(${folder} PROPERTIES ENVIRONMENT "${environment}")
    if(arg_DESKTOP_COST)
      tavolet_desktop_tests(${arg_DESKTOP_COST} ${folder})
    endif()
  endif()
endfunction()
