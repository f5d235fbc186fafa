# Run by `cmake --install`: writes the desktop entry with the prefix of this install, so the
# entry starts the installed program wherever the prefix puts it.
cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_PREFIX NORMALIZE OUTPUT_VARIABLE _prefix)
set(TAVRIN_INSTALLED_PROGRAM "${_prefix}/${TAVRIN_INSTALL_BINDIR}/tavrin")
# A desktop entry's Exec splits at spaces unless the argument is quoted.
if(TAVRIN_INSTALLED_PROGRAM MATCHES " ")
  set(TAVRIN_INSTALLED_PROGRAM "\"${TAVRIN_INSTALLED_PROGRAM}\"")
endif()
set(_entry "$ENV{DESTDIR}${_prefix}/${TAVRIN_INSTALL_DATADIR}/applications/${TAVRIN_APP_IDENTIFIER}.desktop")
message(STATUS "Installing: ${_entry}")
configure_file("${TAVRIN_DESKTOP_ENTRY_TEMPLATE}" "${_entry}" @ONLY)
