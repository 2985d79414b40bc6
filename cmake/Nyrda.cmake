# Helpers that every module's CMakeLists.txt uses.
#
#   nyrda_library(<target> SOURCES a.cc b.cc [DEPS other_targets...])
#     A static library named after its directory (pkg/eestream -> pkg_eestream).
#     A header-only module passes no SOURCES and becomes an INTERFACE library.
#
#   nyrda_test(<target> SOURCES a_test.cc [DEPS ...] [LABELS ...] [TIMEOUT s])
#     A GoogleTest binary linked with gtest_main, registered with CTest as one test.
#
#   nyrda_executable(<target> SOURCES main.cc [DEPS ...])
#   nyrda_benchmark(<target> SOURCES b.cc [DEPS ...])   (Google Benchmark, not a test)

function(nyrda_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

function(nyrda_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

function(nyrda_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()

function(nyrda_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()
