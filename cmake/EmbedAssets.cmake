# Compiles every file of a folder into a target as brotli streams (identical files stored
# once), keyed "/" + the path in the folder. The generated .cpp defines
#   std::span<const fw::EmbeddedFile> <NAMESPACE>::<FUNCTION>()
# as declared in HEADER. The generator writes a depfile of every file and folder it read, so
# a changed, added or removed file embeds again; DEPENDS names files another build step
# produces into the folder (declare them as that step's OUTPUT) so it runs first.
#
#   tavrin_embed_assets(<target> FOLDER <dir> HEADER <include> NAMESPACE <ns> FUNCTION <name>
#                       [DEPENDS <file>...])
function(tavrin_embed_assets target)
  cmake_parse_arguments(EMBED "" "FOLDER;HEADER;NAMESPACE;FUNCTION" "DEPENDS" ${ARGN})
  get_filename_component(folder "${EMBED_FOLDER}" ABSOLUTE)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/generated/embedded/${EMBED_FUNCTION}.cpp")
  set(depfile "${output}.d")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND fw_embed_assets "${folder}" "${output}" "${EMBED_HEADER}" "${EMBED_NAMESPACE}" "${EMBED_FUNCTION}"
            "${depfile}"
    DEPENDS fw_embed_assets ${EMBED_DEPENDS}
    DEPFILE "${depfile}"
    COMMENT "Embedding the files of ${folder}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()
