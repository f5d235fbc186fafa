# Compiles a file's bytes into a target: a generated .cpp defines
#   std::span<const std::uint8_t> <NAMESPACE>::<FUNCTION>()
# as declared in HEADER. Regenerated whenever the file changes.
#
#   tavrin_embed_file(<target> FILE <path> HEADER <include> NAMESPACE <ns> FUNCTION <name>)
#
# Run with -P, the same file writes the .cpp (INPUT, OUTPUT, HEADER, NAMESPACE, FUNCTION).
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  if(hex_length EQUAL 0)
    message(FATAL_ERROR "${INPUT} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Line breaks every 16 bytes keep the generated file readable by editors.
  string(REPEAT "0x..," 16 row)
  string(REGEX REPLACE "(${row})" "\\1\n    " bytes "${bytes}")
  file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.\n"
"#include \"${HEADER}\"\n\n"
"namespace ${NAMESPACE} {\nnamespace {\nconstexpr std::uint8_t kBytes[] = {\n    ${bytes}\n};\n}  // namespace\n\n"
"std::span<const std::uint8_t> ${FUNCTION}() { return kBytes; }\n\n}  // namespace ${NAMESPACE}\n")
  file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.tmp")
  return()
endif()

set(TAVRIN_EMBED_FILE_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(tavrin_embed_file target)
  cmake_parse_arguments(EMBED "" "FILE;HEADER;NAMESPACE;FUNCTION" "" ${ARGN})
  get_filename_component(input "${EMBED_FILE}" ABSOLUTE)
  get_filename_component(stem "${input}" NAME)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/generated/embedded/${stem}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DHEADER=${EMBED_HEADER}
            -DNAMESPACE=${EMBED_NAMESPACE} -DFUNCTION=${EMBED_FUNCTION} -P ${TAVRIN_EMBED_FILE_SCRIPT}
    DEPENDS "${input}" "${TAVRIN_EMBED_FILE_SCRIPT}"
    COMMENT "Embedding ${stem}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()
