# Channels, shared-memory channels, the channel factory, event dispatch and the transform dispatcher: the upper half
# of qv_messaging, with its tests, the helper program of the multi-process tests and the channel benchmark.
target_sources(qv_messaging PRIVATE
  source/ChannelData.cpp
  source/CircularBufferDataQueue.cpp
  source/Channel.cpp
  source/ChannelObserver.cpp
  source/ChannelProducer.cpp
  source/SharedMemoryAccessor.cpp
  source/SharedMemoryLocking.cpp
  source/SharedBufferChannels.cpp
  source/ChannelFactory.cpp
  source/ChannelTypeRegistry.cpp
  source/EventQueue.cpp
  source/EventMonitor.cpp
  source/EventDispatcher.cpp
  source/TransformDispatcher.cpp
)
# Conversions (math messages, Euler angles) and channel descriptors.
target_link_libraries(qv_messaging PUBLIC qv_convert qv_devicetypes)

# The other process of the two-process tests and of the benchmark.
add_executable(qv_channels_helper tests/ChannelsHelper.cpp)
qv_target_defaults(qv_channels_helper)
target_link_libraries(qv_channels_helper PRIVATE qv_messaging)

# Each test runs in its own process with its own HOME; servers are stand-ins on ports the system chooses.
set(QV_CHANNELS_TEST_SUPPORT
  tests/MessagingTestSupport.cpp
  tests/ChannelTestSupport.cpp
)
qv_add_test(qv_channels_tests
  SOURCES
    ${QV_CHANNELS_TEST_SUPPORT}
    tests/ChannelDataTest.cpp
    tests/ChannelTest.cpp
    tests/SharedMemoryAccessorTest.cpp
    tests/ChannelFactoryTest.cpp
    tests/EventDispatchTest.cpp
    tests/TransformDispatcherTest.cpp
    tests/SharedBufferChannelTest.cpp
    tests/TwoProcessTest.cpp
  LIBS qv_messaging
  TIMEOUT 60)
target_compile_definitions(qv_channels_tests PRIVATE QV_CHANNELS_HELPER_PATH="$<TARGET_FILE:qv_channels_helper>")
add_dependencies(qv_channels_tests qv_channels_helper)

qv_add_benchmark(bench_channels
  SOURCES bench/ChannelsBench.cpp ${QV_CHANNELS_TEST_SUPPORT}
  LIBS qv_messaging)
if(TARGET bench_channels)
  target_compile_definitions(bench_channels PRIVATE QV_CHANNELS_HELPER_PATH="$<TARGET_FILE:qv_channels_helper>")
  add_dependencies(bench_channels qv_channels_helper)
endif()
