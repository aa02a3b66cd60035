# Compiles every file under an assets directory into the binary as a byte table, so the program
# serves its pages without reading the file system.
function(korvel_embed_assets dir out_var)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*)
  list(FILTER files EXCLUDE REGEX "/(node_modules|\\.)")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DASSET_DIR=${dir} -DOUT=${out} -P ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding assets"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
