# tavolet_library(<folder> [DEPS targets...]): the static library tavolet_<folder> from src/<folder>/*.cpp.
# Every library is also linked into the executable, in the order the folders are added.
function(tavolet_library folder)
  cmake_parse_arguments(arg "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cpp)
  add_library(tavolet_${folder} STATIC ${sources})
  target_include_directories(tavolet_${folder} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tavolet_${folder} PUBLIC ${arg_DEPS})
  set_property(GLOBAL APPEND PROPERTY TAVOLET_APP_LIBRARIES tavolet_${folder})
endfunction()

# tavolet_tests(<folder> [SHARDS n] [DEPS targets...] [SOURCES extra...]): one test executable,
# tavolet_<folder>_tests, from tests/<folder>/*_test.cpp, registered with CTest. Tests get their own temporary
# folders; nothing is shared. With SHARDS, CTest runs it as n entries <folder>_0 .. <folder>_<n-1>, each a
# share of its tests (GoogleTest's sharding): a suite of real-program tests that takes minutes then runs
# side by side and no entry comes near the per-test time-out.
function(tavolet_tests folder)
  cmake_parse_arguments(arg "" "SHARDS" "DEPS;SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_executable(tavolet_${folder}_tests ${sources} ${arg_SOURCES})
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
    endforeach()
  else()
    add_test(NAME ${folder} COMMAND tavolet_${folder}_tests --gtest_brief=1)
    set_tests_properties(${folder} PROPERTIES ENVIRONMENT "${environment}")
  endif()
endfunction()
