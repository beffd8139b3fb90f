# kestrune_row_records(TARGET) writes the row records and their codecs from
# the tables of schema.cpp at build time (tools/rowgen) and compiles them into
# TARGET, whose users find them under the usual include path. Every target
# that links TARGET compiles after them.

set(KESTRUNE_MODELS_DIR ${CMAKE_SOURCE_DIR}/internal/infrastructure/persistence/models)
add_executable(kestrune_rowgen ${CMAKE_SOURCE_DIR}/tools/rowgen/rowgen.cpp ${KESTRUNE_MODELS_DIR}/rowgen.cpp
  ${KESTRUNE_MODELS_DIR}/schema.cpp)
target_include_directories(kestrune_rowgen PRIVATE ${CMAKE_SOURCE_DIR})

function(kestrune_row_records target)
  set(root ${CMAKE_BINARY_DIR}/generated)
  set(dir ${root}/internal/infrastructure/persistence/models)
  set(outputs ${dir}/records.h ${dir}/codecs.h ${dir}/codecs.cpp)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND kestrune_rowgen ${dir}
    DEPENDS kestrune_rowgen
    COMMENT "Writing the row records and their codecs from the schema"
    VERBATIM)
  target_sources(${target} PRIVATE ${outputs})
  target_include_directories(${target} PUBLIC ${root})
endfunction()
