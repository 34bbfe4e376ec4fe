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
