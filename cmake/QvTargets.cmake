# Helpers that give every target of the project the same warnings, sanitizers and test wiring. Each target is
# declared once, in one block, by one of these functions.
include(GoogleTest)

# Warnings are always on; turning them into errors is for the presets and CI, not forced on a packager whose
# compiler or flags may warn where ours does not.
option(QV_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
set(QV_WARNINGS -Wall -Wextra)
if(QV_WARNINGS_AS_ERRORS)
  list(APPEND QV_WARNINGS -Werror)
endif()

# float-cast-overflow (a float converted to an integer that cannot hold it) is not part of g++'s "undefined".
if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined,float-cast-overflow)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()
if(QV_TSAN)
  if(QV_SANITIZE)
    message(FATAL_ERROR "QV_TSAN and QV_SANITIZE exclude each other: ThreadSanitizer runs without AddressSanitizer")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # The reports that are not ours (cmake/tsan.supp says why), for every test; a report fails the test (exit code 66).
  set(QV_TSAN_OPTIONS "suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp:second_deadlock_stack=1")
endif()

# What every test of a sanitized build is given, whichever function declares it: QV_SANITIZER_TEST_ENVIRONMENT (the
# sanitizer's options) and, through qv_test_timeout, a longer time limit.
set(QV_SANITIZER_TEST_ENVIRONMENT)
if(QV_TSAN)
  set(QV_SANITIZER_TEST_ENVIRONMENT "TSAN_OPTIONS=${QV_TSAN_OPTIONS}")
endif()

# How many times longer tests wait in this build. Sanitized programs run several times slower; a test that starts the
# server and the program as processes would otherwise reach its limits on a loaded machine without anything being
# wrong. It scales ctest's time limits (qv_test_timeout) and the tests' own waits (qv_base_testing's WaitScale).
set(QV_TEST_WAIT_SCALE 1)
if(QV_SANITIZE OR QV_TSAN)
  set(QV_TEST_WAIT_SCALE 3)
endif()

# qv_test_timeout(<variable>): the time limit in <variable> (seconds, 120 when unset) for this build.
function(qv_test_timeout variable)
  set(timeout ${${variable}})
  if(NOT timeout)
    set(timeout 120)
  endif()
  math(EXPR timeout "${timeout} * ${QV_TEST_WAIT_SCALE}")
  set(${variable} ${timeout} PARENT_SCOPE)
endfunction()

# qv_target_defaults(<target>): the project's warnings for our own code.
function(qv_target_defaults target)
  target_compile_options(${target} PRIVATE ${QV_WARNINGS})
endfunction()

# qv_add_library(<name> [INTERFACE] [SOURCES ...] [PUBLIC ...] [PRIVATE ...] [DEFINITIONS ...])
# A static library of the project (or an interface library without sources). Its headers are included by their
# path from the project's root ("messaging/include/Channel.h"). PUBLIC and PRIVATE are the libraries it links;
# DEFINITIONS are private compile definitions.
function(qv_add_library name)
  cmake_parse_arguments(ARG "INTERFACE" "" "SOURCES;PUBLIC;PRIVATE;DEFINITIONS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qv_add_library(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()
  qv_target_defaults(${name})
endfunction()

# qv_add_executable(<name> SOURCES ... [LIBS ...] [DEFINITIONS ...]): a program or a test helper program.
function(qv_add_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qv_add_executable(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()
  qv_target_defaults(${name})
endfunction()

# qv_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [DEFINITIONS ...] [DEPENDS targets...]
#             [ENVIRONMENT NAME=VALUE...] [DISPLAY])
# One GoogleTest executable; each TEST becomes a CTest test, discovered when the tests run. Its main function is
# qv_test_main's: every test program runs with a private HOME and without the variables that would point it at the
# user's own server or settings (logging/testing/TestEnvironment.h), and can use the shared test support
# (qv_base_testing). DEPENDS names the helper programs the tests start (built first); ENVIRONMENT is set for each
# test; with DISPLAY every test (and the listing of tests) runs under a virtual X display of its own.
function(qv_add_test name)
  cmake_parse_arguments(ARG "DISPLAY" "TIMEOUT" "SOURCES;LIBS;LABELS;DEFINITIONS;DEPENDS;ENVIRONMENT" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qv_add_test(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  qv_test_timeout(ARG_TIMEOUT)
  add_executable(${name} ${ARG_SOURCES})
  qv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qv_test_main GTest::gtest GTest::gmock Threads::Threads)
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  if(ARG_DISPLAY)
    # GoogleTest discovery and the tests themselves both start the program through this "emulator".
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tools/testing/with-xvfb.sh)
  endif()
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  list(APPEND ARG_ENVIRONMENT ${QV_SANITIZER_TEST_ENVIRONMENT})
  if(ARG_ENVIRONMENT)
    qv_set_discovered_environment(${name}_TESTS ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake
      ${ARG_ENVIRONMENT})
  endif()
endfunction()

# qv_set_discovered_environment(<test list variable> <include file> VAR=value...)
# Sets the environment of tests found at test time (the variable that gtest_discover_tests fills with their names)
# through an include file of CTest's own: a property value with several variables cannot pass through the
# discovery's PROPERTIES (only the first would arrive).
function(qv_set_discovered_environment tests_variable include_file)
  string(JOIN ";" environment ${ARGN})
  file(WRITE ${include_file}
    "if(DEFINED ${tests_variable})\n"
    "  set_tests_properties(\${${tests_variable}} PROPERTIES ENVIRONMENT \"${environment}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# qv_add_benchmark(<name> SOURCES ... [LIBS ...] [DEFINITIONS ...] [DEPENDS ...]): a Google Benchmark program,
# built, not run by CTest.
function(qv_add_benchmark name)
  if(NOT QV_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DEFINITIONS;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  qv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
endfunction()

# qv_add_fuzzer(<name> ENTRY <library> CORPUS <dir> FUZZER_SOURCES ... INSTRUMENT <targets...>
#               [REPLAY_SOURCES ... REPLAY_LIBS ...])
# A parser of untrusted bytes with its fuzz entry point in <library>. In every build a test, <name>_seed_corpus,
# replays the checked-in corpus through the entry point (REPLAY_SOURCES: a GoogleTest program, given the corpus as
# QV_SEED_CORPUS_DIR). In fuzz builds (QV_FUZZ, clang) the libFuzzer program <name> is built too, with coverage
# and sanitizers on the INSTRUMENT targets (the code under test); it joins the target qv_fuzzers, and the test
# <name>_replay (label fuzz-replay) runs it once over every input of the corpus.
function(qv_add_fuzzer name)
  cmake_parse_arguments(ARG "" "ENTRY;CORPUS" "FUZZER_SOURCES;INSTRUMENT;REPLAY_SOURCES;REPLAY_LIBS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS OR NOT ARG_ENTRY OR NOT ARG_CORPUS)
    message(FATAL_ERROR "qv_add_fuzzer(${name}): needs ENTRY and CORPUS (unknown: ${ARG_UNPARSED_ARGUMENTS})")
  endif()
  if(ARG_REPLAY_SOURCES)
    qv_add_test(${name}_seed_corpus
      SOURCES ${ARG_REPLAY_SOURCES}
      LIBS ${ARG_ENTRY} ${ARG_REPLAY_LIBS}
      DEFINITIONS QV_SEED_CORPUS_DIR="${ARG_CORPUS}"
      TIMEOUT 120)
  endif()
  if(NOT QV_FUZZ)
    return()
  endif()
  foreach(instrumented ${ARG_INSTRUMENT} ${ARG_ENTRY})
    target_compile_options(${instrumented} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
    target_link_options(${instrumented} INTERFACE -fsanitize=address,undefined)
  endforeach()
  add_executable(${name} ${ARG_FUZZER_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_ENTRY})
  qv_target_defaults(${name})
  if(NOT TARGET qv_fuzzers)
    add_custom_target(qv_fuzzers)
  endif()
  add_dependencies(qv_fuzzers ${name})
  add_test(NAME ${name}_replay COMMAND ${name} -runs=0 ${ARG_CORPUS})
  set_tests_properties(${name}_replay PROPERTIES LABELS fuzz-replay TIMEOUT 300)
endfunction()

# qv_add_device(<library> SOURCES ... [TESTS ...] [LIBS ...] [TIMEOUT s])
# A device folder: the device library on the device framework, the peripheral actions and the messaging layer (plus
# LIBS), and one test program <library>_tests of its TESTS with the device test support
# (sparsedevices/sparsedevice/testing/: the stand-in server harness, HostedDeviceTest<T>, the action-factory
# checks). Devices never link each other: what the tests of several devices share belongs in that test support,
# and tests of devices side by side belong to the program (sparsedevices/mockqvxsparsedevice/tests/).
function(qv_add_device name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;TESTS;LIBS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS OR NOT ARG_SOURCES)
    message(FATAL_ERROR "qv_add_device(${name}): needs SOURCES (unknown: ${ARG_UNPARSED_ARGUMENTS})")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  qv_add_library(${name}
    SOURCES ${ARG_SOURCES}
    PUBLIC qv_sparsedevice qv_peripheralactions qv_messaging qv_convert ${ARG_LIBS})
  if(ARG_TESTS)
    qv_add_test(${name}_tests SOURCES ${ARG_TESTS} LIBS ${name} qv_device_testing TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()
