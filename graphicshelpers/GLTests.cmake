# Test wiring shared by the graphics helpers.
include_guard(GLOBAL)

set(QV_GL_LSAN_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/lsan-gl.supp)
set(QV_XVFB_WRAPPER ${PROJECT_SOURCE_DIR}/tools/testing/with-xvfb.sh)

# qv_add_gl_test(<name> SOURCES ... [LIBS ...] [TIMEOUT s] [DISPLAY])
# Like qv_add_test, plus: the driver's own allocations that live until exit (Mesa, GLFW, X11) are
# suppressed in leak reports, and with DISPLAY every test (and the listing of tests) runs under its own
# virtual X display, so that CI needs no DISPLAY of its own.
function(qv_add_gl_test name)
  cmake_parse_arguments(ARG "DISPLAY" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(ARG_DISPLAY)
    # GoogleTest discovery and the tests themselves both start the program through the target's emulator.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_XVFB_WRAPPER})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  qv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES
      TIMEOUT ${ARG_TIMEOUT}
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${QV_GL_LSAN_SUPPRESSIONS}:print_suppressions=0")
endfunction()
