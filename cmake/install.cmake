# What `cmake --install` puts where, and the packages CPack makes of it:
# on Linux a .deb, the plug-in and its platform library together in
# lib/spu_dsound/ (the plug-in finds the platform beside itself); for
# Windows one ZIP archive per architecture to unpack beside an emulator.
set(CPACK_PACKAGE_NAME spu-dsound)
set(CPACK_PACKAGE_VENDOR "The spu_dsound project")
set(CPACK_PACKAGE_CONTACT "The spu_dsound project (see README.md)")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DirectSound sound plug-in for emulator hosts, with a command-line host")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
  install(TARGETS spu_dsound spu-host RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/INSTALL-windows.txt DESTINATION . RENAME INSTALL.txt)
  # The demo's files, made by the native build that cross-builds this one;
  # spu-host.exe finds them in demo/ beside itself.
  if(SPU_DEMO_FILES_DIR)
    install(DIRECTORY ${SPU_DEMO_FILES_DIR}/ DESTINATION demo)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGE_FILE_NAME spu_dsound-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR})
else()
  install(TARGETS spu_dsound spu_platform LIBRARY DESTINATION ${SPU_PLUGIN_INSTALL_DIR})
  install(TARGETS spu-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(TARGET spu_demo_files)
    install(DIRECTORY ${CMAKE_BINARY_DIR}/bin/demo/ DESTINATION ${SPU_DEMO_INSTALL_DIR})
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION sound)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
endif()
include(CPack)
