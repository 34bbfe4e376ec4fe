# The device application inside qv_sparsedevice: parameters, registration, the paced application loop with the
# heartbeat watchdog, the exit signals, the console input thread and the terminator.
if(NOT TARGET qv_messaging)
  message(STATUS "sparsedevices/sparsedevice: waiting for qv_messaging; the device application is not built")
  return()
endif()

target_sources(qv_sparsedevice PRIVATE
  ExitSignals.cpp
  SparseDeviceApplicationRun.cpp
  SparseDeviceApplicationThreads.cpp
)

file(GLOB qv_application_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/ApplicationTests.cpp)
# The stand-in server's fixture is declared later (tools/); its target is linked by name.
if(qv_application_test_sources AND EXISTS ${PROJECT_SOURCE_DIR}/tools/dovlite/testing/DovliteFixture.h)
  qv_add_test(qv_sparsedevice_application_tests
    SOURCES ${qv_application_test_sources}
    LIBS qv_sparsedevice dovlite_testing
    TIMEOUT 120)
endif()
