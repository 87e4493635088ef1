# Warnings for the project's own targets; generated and vendored code opts out with marlit_third_party.
set(MARLIT_WARNINGS -Wall -Wextra -Werror)

# marlit_module_headers(<target> <PUBLIC|PRIVATE|INTERFACE>): <target> includes the headers of the
# folder it is declared in as "<folder>/<file>", the folder named from src/ or tests/ (api/client.h,
# support/log_capture.h) or else from the root (standins/gateway/process.h). No folder of the project
# is on any include path itself: each target gets a root of its own holding one link to its folder,
# so a module reaches the headers of exactly the modules it links (tests/layering checks this).
function(marlit_module_headers target scope)
  set(folder ${CMAKE_CURRENT_SOURCE_DIR})
  file(RELATIVE_PATH prefix ${CMAKE_SOURCE_DIR} ${folder})
  string(REGEX REPLACE "^(src|tests)/" "" prefix ${prefix})
  set(root ${CMAKE_BINARY_DIR}/modules/${target})
  cmake_path(GET prefix PARENT_PATH parent)
  file(MAKE_DIRECTORY ${root}/${parent})
  file(CREATE_LINK ${folder} ${root}/${prefix} SYMBOLIC)
  target_include_directories(${target} ${scope} ${root})
endfunction()

# marlit_library(<name> SOURCES ... [DEPS ...]): a static library of one module.
function(marlit_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${MARLIT_WARNINGS})
  marlit_module_headers(${name} PUBLIC)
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
  marlit_module_headers(${name} PRIVATE)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  # Most of a test file's compile time is the test framework's headers and code, so a test's files
  # compile as one unit; a test's own code is set-up and assertions, which need no more than -O1
  # where the modules under test get -O2.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1>)
  target_compile_definitions(${name} PRIVATE
    MARLIT_BINARY_DIR="${CMAKE_BINARY_DIR}" MARLIT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(name IN_LIST MARLIT_CONCURRENT_TESTS)
    list(APPEND ARG_LABELS concurrent)
    add_dependencies(marlit_concurrent_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}")
endfunction()

# Generated and vendored code (the gateway protocol, Duktape): none of our warnings, and no sanitizer
# instrumentation, since its faults are not ours to fix.
function(marlit_third_party target)
  target_compile_options(${target} PRIVATE -w)
  if(MARLIT_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
  endif()
endfunction()

# Sanitizer builds only: links tests/support/sanitizer_options.cpp into every executable of the
# tree, so the programs a test spawns run with the test's own sanitizer options. Called once, after
# every folder has been added.
function(marlit_sanitizer_options)
  if(NOT MARLIT_SANITIZE)
    return()
  endif()
  add_library(marlit_sanitizer_options OBJECT ${CMAKE_SOURCE_DIR}/tests/support/sanitizer_options.cpp)
  target_compile_options(marlit_sanitizer_options PRIVATE ${MARLIT_WARNINGS})
  set(pending ${CMAKE_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        target_link_libraries(${target} PRIVATE marlit_sanitizer_options)
      endif()
    endforeach()
  endwhile()
endfunction()
