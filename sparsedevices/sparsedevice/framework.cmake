# The device framework inside qv_sparsedevice: device base and records, initialisation and registration, the
# update pass and event queue, channels and server queries, the common requests, and the start-up event wait.
if(NOT TARGET qv_messaging)
  message(STATUS "sparsedevices/sparsedevice: waiting for qv_messaging; the device framework is not built")
  return()
endif()

target_sources(qv_sparsedevice PRIVATE
  SparseDeviceType.cpp
  SparseDeviceApplication.cpp
  SparseDevice.cpp
  SparseDeviceInit.cpp
  SparseDeviceUpdate.cpp
  SparseDeviceChannels.cpp
  SparseDeviceQueries.cpp
  SparseDeviceCommandHandler.cpp
  LogParameterRequests.cpp
  UpdateDevicesAndDetectEvents.cpp
)
target_link_libraries(qv_sparsedevice PUBLIC qv_messaging)

# End-to-end tests: a small test device on the framework, hosted in the test process, against the stand-in server
# running as a separate process (its fixture's target is declared later, under tools/, and linked by name).
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/dovlite/testing/DovliteFixture.h)
  qv_add_test(qv_framework_tests
    SOURCES
      tests/FrameworkTestSupport.cpp
      tests/FrameworkEndToEndTests.cpp
      tests/DeviceHostTests.cpp
      tests/DeviceChannelAndQueryTests.cpp
      tests/StartupEventWaitTests.cpp
      ${PROJECT_SOURCE_DIR}/shared/virtualdevicedatatypes/tests/TestLogCapture.cpp
    LIBS qv_sparsedevice dovlite_testing
    TIMEOUT 90)
  qv_add_benchmark(bench_device
    SOURCES bench/DeviceRequestBench.cpp tests/FrameworkTestSupport.cpp
    LIBS qv_sparsedevice dovlite_testing)
endif()
