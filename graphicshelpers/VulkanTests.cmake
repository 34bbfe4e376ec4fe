# Test wiring of the Vulkan suites (included by each folder that has them: the variables are the folder's).
include(${CMAKE_CURRENT_LIST_DIR}/GLTests.cmake)

# The tests run on Mesa's lavapipe whatever else is installed: the runtime is pinned to its driver manifest.
find_file(QV_LAVAPIPE_ICD lvp_icd.x86_64.json PATHS /usr/share/vulkan/icd.d NO_DEFAULT_PATH REQUIRED)
set(QV_VULKAN_TEST_ENVIRONMENT "VK_ICD_FILENAMES=${QV_LAVAPIPE_ICD}")
# The validation run: the Khronos validation layer is enabled through the runtime's own variable, and its settings
# make it print every validation error and then stop the process (SIGTRAP), which fails the test.
set(QV_VULKAN_VALIDATION_ENVIRONMENT
  ${QV_VULKAN_TEST_ENVIRONMENT}
  "VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation"
  "VK_LAYER_SETTINGS_PATH=${CMAKE_CURRENT_LIST_DIR}/vk_layer_settings.txt")
# Leak reports leave out the drivers' own allocations that live until exit.
set(QV_GPU_TEST_LSAN_OPTIONS "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan-gl.supp:print_suppressions=0")
list(APPEND QV_VULKAN_VALIDATION_ENVIRONMENT ${QV_GPU_TEST_LSAN_OPTIONS})

# A machine without the runtime, for tests of that case: a library of the runtime's name that cannot be loaded comes
# first on the search path, so the loader's one dlopen fails as it would without the runtime.
set(QV_NO_VULKAN_RUNTIME_DIR ${CMAKE_BINARY_DIR}/graphicshelpers/no-vulkan-runtime)
file(MAKE_DIRECTORY ${QV_NO_VULKAN_RUNTIME_DIR})
file(TOUCH ${QV_NO_VULKAN_RUNTIME_DIR}/libvulkan.so.1)
set(QV_NO_VULKAN_RUNTIME_ENVIRONMENT "LD_LIBRARY_PATH=${QV_NO_VULKAN_RUNTIME_DIR}")

# qv_add_vulkan_test(<name> SOURCES ... [LIBS ...] [TIMEOUT s] [ENVIRONMENT ...] [NO_LEAK_CHECK]
#                    [other qv_add_test arguments])
# A GPU test program whose tests run twice: on lavapipe as it is, and again (names ending ".validation") under the
# validation layer, where any validation error fails the test. NO_LEAK_CHECK, for programs that compile shaders: the
# driver's shader compiler registers unwind information of the code it generates and never takes it back, from code
# that leak reports cannot name (so no suppression can match it).
function(qv_add_vulkan_test name)
  cmake_parse_arguments(ARG "NO_LEAK_CHECK" "TIMEOUT" "ENVIRONMENT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(ARG_NO_LEAK_CHECK)
    list(APPEND ARG_ENVIRONMENT "LSAN_OPTIONS=detect_leaks=0")
  endif()
  # The environment files below replace the one qv_add_test wrote: they carry the sanitizer's options themselves.
  list(APPEND ARG_ENVIRONMENT ${QV_SANITIZER_TEST_ENVIRONMENT})
  qv_add_test(${name} ${ARG_UNPARSED_ARGUMENTS} TIMEOUT ${ARG_TIMEOUT})
  set(validationTimeout ${ARG_TIMEOUT})
  qv_test_timeout(validationTimeout)
  gtest_discover_tests(${name} TEST_SUFFIX .validation TEST_LIST ${name}_validation_TESTS
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${validationTimeout} LABELS vulkan-validation)
  qv_set_discovered_environment(${name}_TESTS ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake
    ${QV_VULKAN_TEST_ENVIRONMENT} ${QV_GPU_TEST_LSAN_OPTIONS} ${ARG_ENVIRONMENT})
  qv_set_discovered_environment(${name}_validation_TESTS
    ${CMAKE_CURRENT_BINARY_DIR}/${name}_validation_environment.cmake
    ${QV_VULKAN_VALIDATION_ENVIRONMENT} ${ARG_ENVIRONMENT})
endfunction()
