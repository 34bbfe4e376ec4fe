# Hand-written tables compiled into qv_proto beside the generated code: channel types, transform change
# kinds and the index of server requests. Included from this folder's CMakeLists.txt.
set(qv_proto_table_sources
  ${CMAKE_CURRENT_LIST_DIR}/ChannelTypes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ServerRequests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TransformChanges.cpp)
target_sources(qv_proto PRIVATE ${qv_proto_table_sources})
# Our own code keeps the project's warnings; the generated sources of the target are left as protoc wrote them.
set_source_files_properties(${qv_proto_table_sources} PROPERTIES COMPILE_OPTIONS "${QV_WARNINGS}")
# The tables' headers are included from the repository root ("messaging/protobuf/ChannelTypes.h").
target_include_directories(qv_proto PUBLIC ${PROJECT_SOURCE_DIR})
