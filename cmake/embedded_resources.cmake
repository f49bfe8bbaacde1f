# The interface build output becomes a Brotli-compressed resource table compiled into the executable.
add_executable(embed_resources tools/embed_resources.cpp)
target_link_libraries(embed_resources PRIVATE PkgConfig::BROTLI PkgConfig::WEBKIT)
set(ZOR_RESOURCES_CPP "${GEN_DIR}/resources_data.cpp")
file(GLOB_RECURSE ZOR_UI_DIST_FILES CONFIGURE_DEPENDS "${ZOR_UI_DIST}/*")
if(NOT EXISTS "${ZOR_UI_DIST}/index.html")
  message(FATAL_ERROR "${ZOR_UI_DIST}/index.html is missing: build the interface first (npm run build -w ui)")
endif()
add_custom_command(
  OUTPUT "${ZOR_RESOURCES_CPP}"
  COMMAND embed_resources "${ZOR_UI_DIST}" "${ZOR_RESOURCES_CPP}"
  DEPENDS embed_resources ${ZOR_UI_DIST_FILES} "${ZOR_UI_DIST}/index.html"
  COMMENT "Compressing the interface into the resource table")
