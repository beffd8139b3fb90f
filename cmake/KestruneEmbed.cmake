# kestrune_embed(NAME DIR) compiles every file below DIR into a static library
# kestrune_embedded_NAME that provides kestrune::embedded::NAME(), a read-only
# file system over those files.

if(NOT TARGET kestrune_embedgen)
  add_executable(kestrune_embedgen ${CMAKE_SOURCE_DIR}/tools/embedgen.cpp)
  target_compile_features(kestrune_embedgen PRIVATE cxx_std_20)
endif()

function(kestrune_embed name dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*)
  set(out ${CMAKE_BINARY_DIR}/embedded/embedded_${name}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND kestrune_embedgen ${name} ${dir} ${out}
    DEPENDS kestrune_embedgen ${files}
    COMMENT "Embedding ${name}"
    VERBATIM)
  add_library(kestrune_embedded_${name} STATIC ${out})
  target_include_directories(kestrune_embedded_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(kestrune_embedded_${name} PUBLIC kestrune_platform)
endfunction()
