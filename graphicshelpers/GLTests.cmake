# Test wiring shared by the graphics helpers.
include_guard(GLOBAL)

# qv_add_gl_test(<name> SOURCES ... [LIBS ...] [TIMEOUT s] [DISPLAY])
# Like qv_add_test, plus: the driver's own allocations that live until exit (Mesa, GLFW, X11) are
# suppressed in leak reports, and with DISPLAY every test (and the listing of tests) runs under its own
# virtual X display, so that CI needs no DISPLAY of its own.
function(qv_add_gl_test name)
  cmake_parse_arguments(ARG "DISPLAY" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(suppressions ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/lsan-gl.supp)
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_DISPLAY)
    # GoogleTest discovery and the tests themselves both start the program through this "emulator".
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tools/testing/with-xvfb.sh)
  endif()
  qv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES
      TIMEOUT ${ARG_TIMEOUT}
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${suppressions}:print_suppressions=0")
endfunction()
