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
