# The 32x32 window icon is carried in the executable as raw RGBA rows.
set(ZOR_ICON_RGBA "${CMAKE_SOURCE_DIR}/src/config/icons/32x32.rgba")
set(ZOR_ICON_CPP "${GEN_DIR}/icon_data.cpp")
add_custom_command(
  OUTPUT "${ZOR_ICON_CPP}"
  COMMAND ${CMAKE_COMMAND} -DIN=${ZOR_ICON_RGBA} -DOUT=${ZOR_ICON_CPP} -P "${CMAKE_SOURCE_DIR}/cmake/write_icon.cmake"
  DEPENDS "${ZOR_ICON_RGBA}" "${CMAKE_SOURCE_DIR}/cmake/write_icon.cmake"
  COMMENT "Embedding the window icon")
