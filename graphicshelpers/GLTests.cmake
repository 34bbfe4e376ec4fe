# Test wiring shared by the graphics tests.
include_guard(GLOBAL)

# qv_add_gl_test(<name> <qv_add_test arguments...>)
# A qv_add_test whose leak reports leave out the driver's own allocations that live until exit (Mesa, GLFW, X11).
function(qv_add_gl_test name)
  qv_add_test(${name} ${ARGN}
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/lsan-gl.supp:print_suppressions=0")
endfunction()
