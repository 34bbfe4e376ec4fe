# Inter-process utilities of qv_base: named mutexes, named shared memory, message addresses, the server registry,
# identifiers and ephemeral ports, child processes.
target_sources(qv_base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/MessageAddress.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NamedObject.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SharedMutex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SharedMemoryPosix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ServerRegistry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Uuid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SocketUtils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProcessFactory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProcessRunState.cpp
)

# Helper programs of the multi-process tests: a peer that holds mutexes, writes and reads shared memory and
# registers servers; and a child that prints, exits, sleeps, crashes and leaves grandchildren behind.
add_executable(qv_ipc_peer ${CMAKE_CURRENT_LIST_DIR}/tests/ipc/IpcPeer.cpp)
qv_target_defaults(qv_ipc_peer)
target_link_libraries(qv_ipc_peer PRIVATE qv_base)

add_executable(qv_child_helper ${CMAKE_CURRENT_LIST_DIR}/tests/ipc/ChildHelper.cpp)
qv_target_defaults(qv_child_helper)

qv_add_test(qv_ipc_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/ipc/IpcTestSupport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ipc/MessageAddressTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ipc/SharedMutexTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ipc/SharedMemoryTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ipc/ServerRegistryTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ipc/UuidSocketTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ipc/ProcessTest.cpp
  LIBS qv_base
  LABELS ipc
  TIMEOUT 60)
target_compile_definitions(qv_ipc_tests PRIVATE
  QV_IPC_PEER_PATH="$<TARGET_FILE:qv_ipc_peer>"
  QV_CHILD_HELPER_PATH="$<TARGET_FILE:qv_child_helper>"
  QV_REGISTRY_TOOL_PATH="$<$<TARGET_EXISTS:qvregistry>:$<TARGET_FILE:qvregistry>>")
add_dependencies(qv_ipc_tests qv_ipc_peer qv_child_helper)

qv_add_benchmark(bench_ipc SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/bench_ipc.cpp LIBS qv_base)
if(TARGET bench_ipc)
  target_compile_definitions(bench_ipc PRIVATE QV_IPC_PEER_PATH="$<TARGET_FILE:qv_ipc_peer>")
  add_dependencies(bench_ipc qv_ipc_peer)
endif()
