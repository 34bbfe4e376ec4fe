# SPIR-V from the project's own GLSL, compiled at build time by Debian's glslang-tools and embedded as C arrays.
include_guard(GLOBAL)
find_program(QV_GLSLANG_VALIDATOR glslangValidator REQUIRED)

# qv_add_spirv(<target> <shader files...> [INCLUDE_DIRECTORIES <dirs...>])
# Compiles each GLSL file (stage by its extension: .vert, .frag, ...) for Vulkan 1.0 into a header
# "<file name>.spv.h" that defines `const uint32_t <file name with '.' as '_'>_spv[]`, and gives the target the
# directory of those headers. The headers are included as "spirv/<file name>.spv.h". Files a shader includes
# (`#include` with GL_GOOGLE_include_directive) are found beside it or in the include directories and rebuild it when
# they change.
function(qv_add_spirv target)
  cmake_parse_arguments(ARG "" "" "INCLUDE_DIRECTORIES" ${ARGN})
  set(shaders ${ARG_UNPARSED_ARGUMENTS})
  set(include_flags)
  foreach(dir IN LISTS ARG_INCLUDE_DIRECTORIES)
    get_filename_component(dir ${dir} ABSOLUTE)
    list(APPEND include_flags -I${dir})
  endforeach()
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_spirv)
  set(headers)
  foreach(shader IN LISTS shaders)
    get_filename_component(shader_path ${shader} ABSOLUTE)
    get_filename_component(shader_name ${shader} NAME)
    string(REPLACE "." "_" array_name "${shader_name}_spv")
    set(header ${out_dir}/spirv/${shader_name}.spv.h)
    add_custom_command(
      OUTPUT ${header}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}/spirv
      COMMAND ${QV_GLSLANG_VALIDATOR} --quiet -V --target-env vulkan1.0 --vn ${array_name} ${include_flags} -o ${header}
              --depfile ${header}.d ${shader_path}
      DEPENDS ${shader_path}
      DEPFILE ${header}.d
      COMMENT "Compiling ${shader_name} to SPIR-V"
      VERBATIM)
    list(APPEND headers ${header})
  endforeach()
  target_sources(${target} PRIVATE ${headers})
  target_include_directories(${target} PRIVATE ${out_dir})
endfunction()
