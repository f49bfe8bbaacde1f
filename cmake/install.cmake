# Installed layout of the desktop application: the executable, its desktop entry, icon theme
# icons, AppStream metadata and manual page. Packaging adds only Debian's own files on top.
include(GNUInstallDirs)
set(ZOR_APP_ID "com.zadivezodadodor.app")

install(TARGETS zor_auto_uploader RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "packaging/${ZOR_APP_ID}.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "packaging/${ZOR_APP_ID}.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
foreach(size 32 48 64 128 256 512)
  install(FILES "src/config/icons/${size}x${size}.png"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps" RENAME "${ZOR_APP_ID}.png")
endforeach()
install(FILES "src/config/icons/scalable.svg"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps" RENAME "${ZOR_APP_ID}.svg")
install(FILES packaging/zor_auto_uploader.1 DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
