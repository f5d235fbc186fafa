# Builds the front-end pages with Vite on the project's pinned Node (scripts/frontend-tools)
# into ${TAVRIN_FRONTEND_DIST} whenever a front-end source changes, so the binary always
# embeds the current pages. Target: tavrin_frontend.
set(TAVRIN_FRONTEND_DIR "${PROJECT_SOURCE_DIR}/frontend")
set(TAVRIN_FRONTEND_DIST "${CMAKE_BINARY_DIR}/frontend-dist")

file(GLOB_RECURSE TAVRIN_FRONTEND_SOURCES CONFIGURE_DEPENDS
     "${TAVRIN_FRONTEND_DIR}/src/*" "${TAVRIN_FRONTEND_DIR}/public/*" "${TAVRIN_FRONTEND_DIR}/*.html")
list(APPEND TAVRIN_FRONTEND_SOURCES
     "${TAVRIN_FRONTEND_DIR}/package.json" "${TAVRIN_FRONTEND_DIR}/package-lock.json"
     "${TAVRIN_FRONTEND_DIR}/vite.config.ts" "${TAVRIN_FRONTEND_DIR}/tsconfig.json"
     "${PROJECT_SOURCE_DIR}/scripts/frontend-tools")

set(TAVRIN_FRONTEND_PAGES index.html onboarding.html pill.html toast.html)
list(TRANSFORM TAVRIN_FRONTEND_PAGES PREPEND "${TAVRIN_FRONTEND_DIST}/" OUTPUT_VARIABLE TAVRIN_FRONTEND_OUTPUTS)
set(TAVRIN_FRONTEND_STAMP "${CMAKE_BINARY_DIR}/frontend-dist.stamp")

add_custom_command(
  OUTPUT "${TAVRIN_FRONTEND_STAMP}" ${TAVRIN_FRONTEND_OUTPUTS}
  COMMAND "${PROJECT_SOURCE_DIR}/scripts/frontend-tools"
  COMMAND ${CMAKE_COMMAND} -E env "TAVRIN_FRONTEND_OUT=${TAVRIN_FRONTEND_DIST}"
          "${PROJECT_SOURCE_DIR}/scripts/npm" run --silent build -- --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch "${TAVRIN_FRONTEND_STAMP}"
  WORKING_DIRECTORY "${TAVRIN_FRONTEND_DIR}"
  DEPENDS ${TAVRIN_FRONTEND_SOURCES}
  COMMENT "Building the front-end pages"
  VERBATIM)
add_custom_target(tavrin_frontend ALL DEPENDS "${TAVRIN_FRONTEND_STAMP}")

# Unless another folder is named, the binary embeds what this build's front end produced.
if(NOT TAVRIN_PAGES_DIR)
  set(TAVRIN_PAGES_DIR "${TAVRIN_FRONTEND_DIST}")
  set(TAVRIN_PAGES_DEPENDS "${TAVRIN_FRONTEND_STAMP}" ${TAVRIN_FRONTEND_OUTPUTS})
endif()
