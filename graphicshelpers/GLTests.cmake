# Test wiring shared by the graphics tests.
include_guard(GLOBAL)

# qv_add_gl_test(<name> <qv_add_test arguments...>)
# A qv_add_test whose leak reports leave out the driver's own allocations that live until exit (Mesa, GLFW, X11).
function(qv_add_gl_test name)
  qv_add_test(${name} ${ARGN}
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/lsan-gl.supp:print_suppressions=0")
endfunction()

# qv_add_gl_test_variant(<name> SUFFIX <suffix> FILTER <gtest filter> ENVIRONMENT <VAR=value> [TIMEOUT s])
# The tests of <name> (made by qv_add_gl_test) that match the filter, once more with one more environment
# variable, each named with the suffix: for a driver that reports another OpenGL version or vendor
# (MESA_GL_VERSION_OVERRIDE, Mesa's force_gl_vendor), which Mesa reads once per process.
function(qv_add_gl_test_variant name)
  cmake_parse_arguments(ARG "" "SUFFIX;FILTER;ENVIRONMENT;TIMEOUT" "" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS OR NOT ARG_SUFFIX OR NOT ARG_FILTER OR NOT ARG_ENVIRONMENT)
    message(FATAL_ERROR "qv_add_gl_test_variant(${name}): needs SUFFIX, FILTER and ENVIRONMENT")
  endif()
  qv_test_timeout(ARG_TIMEOUT)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_SUFFIX ${ARG_SUFFIX}
    TEST_FILTER ${ARG_FILTER}
    TEST_LIST ${name}${ARG_SUFFIX}_TESTS
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  qv_set_discovered_environment(${name}${ARG_SUFFIX}_TESTS
    ${CMAKE_CURRENT_BINARY_DIR}/${name}${ARG_SUFFIX}_environment.cmake
    "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/lsan-gl.supp:print_suppressions=0"
    ${QV_SANITIZER_TEST_ENVIRONMENT} "${ARG_ENVIRONMENT}")
endfunction()
