# Text files (shader sources) held in the program: each becomes a header with the file's text as a C++ string.
include_guard(GLOBAL)
set(QV_EMBED_TEXT_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/QvEmbedTextFile.cmake)

# qv_embed_text(<target> <files...>)
# Writes for each file a header "text/<file name>.h", included as such by the target's sources, that defines
# `inline constexpr char <file name with '.' as '_'>_text[]` with the file's text; rebuilt when the file changes.
function(qv_embed_text target)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_text)
  set(headers)
  foreach(file IN LISTS ARGN)
    get_filename_component(file_path ${file} ABSOLUTE)
    get_filename_component(file_name ${file} NAME)
    string(REPLACE "." "_" variable "${file_name}_text")
    set(header ${out_dir}/text/${file_name}.h)
    add_custom_command(
      OUTPUT ${header}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${file_path} -DOUTPUT=${header} -DVARIABLE=${variable}
              -P ${QV_EMBED_TEXT_SCRIPT}
      DEPENDS ${file_path} ${QV_EMBED_TEXT_SCRIPT}
      COMMENT "Embedding ${file_name}"
      VERBATIM)
    list(APPEND headers ${header})
  endforeach()
  target_sources(${target} PRIVATE ${headers})
  target_include_directories(${target} PRIVATE ${out_dir})
endfunction()
