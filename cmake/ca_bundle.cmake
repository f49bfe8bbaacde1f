# The HTTP service trusts only the Mozilla root list, embedded at build time from Debian's ca-certificates.
set(ZOR_CA_DIR "/usr/share/ca-certificates/mozilla" CACHE PATH "Folder of Mozilla root certificates (PEM .crt)")
file(GLOB ZOR_CA_FILES "${ZOR_CA_DIR}/*.crt")
list(SORT ZOR_CA_FILES)
if(NOT ZOR_CA_FILES)
  message(FATAL_ERROR "No root certificates found in ${ZOR_CA_DIR}; install ca-certificates")
endif()
set(ZOR_CA_BUNDLE_CPP "${GEN_DIR}/ca_bundle.cpp")
add_custom_command(
  OUTPUT "${ZOR_CA_BUNDLE_CPP}"
  COMMAND ${CMAKE_COMMAND} -DOUT=${ZOR_CA_BUNDLE_CPP} -DCA_DIR=${ZOR_CA_DIR}
          -P "${CMAKE_SOURCE_DIR}/cmake/write_ca_bundle.cmake"
  DEPENDS ${ZOR_CA_FILES} "${CMAKE_SOURCE_DIR}/cmake/write_ca_bundle.cmake"
  COMMENT "Embedding Mozilla root certificates")
