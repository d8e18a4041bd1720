# vesk_embed(NAME BASE_DIR FILE...) generates embed_NAME.cpp holding the files
# as byte arrays, reachable through vesk::embed::NAME() (see src/support/embed.h).
function(vesk_embed name base)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${name}.cpp")
  set(inputs "")
  foreach(rel IN LISTS ARGN)
    list(APPEND inputs "${base}/${rel}")
  endforeach()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" -DNAME=${name} -DBASE=${base} "-DFILES=${ARGN}" -DOUT=${out}
            -P "${PROJECT_SOURCE_DIR}/cmake/EmbedGen.cmake"
    DEPENDS ${inputs} "${PROJECT_SOURCE_DIR}/cmake/EmbedGen.cmake"
    VERBATIM)
endfunction()
