# Warnings for the project's own targets; generated and vendored code opts out with marlit_no_warnings.
set(MARLIT_WARNINGS -Wall -Wextra -Werror)

# marlit_library(<name> SOURCES ... [DEPS ...]): a static library of one module.
function(marlit_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${MARLIT_WARNINGS})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# marlit_test(<name> SOURCES ... [DEPS ...] [LABELS ...]): a GoogleTest binary, its cases registered
# with CTest when ctest runs (so sanitizer builds do not run binaries at build time).
function(marlit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${MARLIT_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    MARLIT_BINARY_DIR="${CMAKE_BINARY_DIR}" MARLIT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}")
endfunction()

function(marlit_no_warnings target)
  target_compile_options(${target} PRIVATE -w)
endfunction()
