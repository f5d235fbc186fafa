# Build-time configuration: one source of truth for the addresses and domains the
# application talks to. An end-to-end build may point these at loopback fakes.
set(TAVRIN_APP_IDENTIFIER "com.tavrin.desktop" CACHE STRING "Application identifier")
set(TAVRIN_PRODUCT_NAME "Tavrin" CACHE STRING "Product name")
set(TAVRIN_PRODUCTION_DOMAIN "tavrin.ai" CACHE STRING "Web application production domain")
set(TAVRIN_STAGING_DOMAIN "staging.tavrin.ai" CACHE STRING "Web application staging domain")
set(TAVRIN_WEB_APP_URL "https://app.tavrin.ai" CACHE STRING "Default web application origin")
set(TAVRIN_STT_BASE_URL "https://stt.tavrin.ai" CACHE STRING "Speech-to-text service base address")
set(TAVRIN_ORCHESTRATOR_BASE_URL "https://orchestrator.tavrin.ai" CACHE STRING "Orchestrator service base address")
set(TAVRIN_UPDATE_ENDPOINT "https://releases.tavrin.ai/latest.json" CACHE STRING "Update manifest address")
set(TAVRIN_UPDATE_PUBKEY "" CACHE STRING "Update signing public key (minisign, base64)")
# Development builds admit the staging site and the local development host (plain http) in
# "main"; release builds never do.
option(TAVRIN_DEVELOPMENT "Development build: admit the local development host in the main window" OFF)
set(TAVRIN_DEV_HOST "tavrin.localhost" CACHE STRING "Local development host (a name under localhost)")
if(TAVRIN_DEVELOPMENT)
  set(TAVRIN_DEVELOPMENT_BUILD true)
else()
  set(TAVRIN_DEVELOPMENT_BUILD false)
endif()
# The pages the program embeds: the front end's build output (a folder of pages, scripts,
# styles, images). DEPENDS: files the front-end build step outputs into it.
set(TAVRIN_PAGES_DIR "${PROJECT_SOURCE_DIR}/src/assets/pages" CACHE PATH "Folder of the pages to embed")
set(TAVRIN_PAGES_DEPENDS "" CACHE STRING "Files the front-end build produces in TAVRIN_PAGES_DIR")
set(TAVRIN_CODE_HOST_ORIGIN "https://github.com" CACHE STRING "Code-hosting origin the pages may fetch from")
string(REGEX MATCH "^[A-Za-z][A-Za-z0-9+.-]*://[^/?#]+" TAVRIN_UPDATE_ORIGIN "${TAVRIN_UPDATE_ENDPOINT}")
