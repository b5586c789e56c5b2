# What `cmake --install` puts where, and the packages CPack makes of it:
# on Linux a .deb, the plug-in, the recorder and their platform library
# together in lib/spu-dsound/ (the plug-in finds the platform beside itself,
# and a copy of it elsewhere finds the platform there); for
# Windows one ZIP archive per architecture to unpack beside an emulator.
set(CPACK_PACKAGE_NAME spu-dsound)
set(CPACK_PACKAGE_VENDOR "The spu_dsound project")
set(CPACK_PACKAGE_CONTACT "The spu_dsound project (see README.md)")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DirectSound sound plug-in for emulator hosts, with a command-line host")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CHECKSUM SHA256)
# The packages' binaries without their debug information.
set(CPACK_STRIP_FILES ON)

if(WIN32)
  install(TARGETS spu_dsound spu_record spu-host RUNTIME DESTINATION .)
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
  # The recorder beside the plug-in it forwards to by default.
  install(TARGETS spu_dsound spu_record spu_platform LIBRARY DESTINATION ${SPU_PLUGIN_INSTALL_DIR})
  install(TARGETS spu-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(TARGET spu_demo_files)
    install(DIRECTORY ${CMAKE_BINARY_DIR}/bin/demo/ DESTINATION ${SPU_DEMO_INSTALL_DIR})
  endif()
  # The documents in the folder named after the package, where Debian looks
  # for its copyright file (the license) and its changelog.
  set(spu_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${spu_doc_dir})
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${spu_doc_dir} RENAME copyright)
  find_program(SPU_GZIP gzip REQUIRED)
  set(spu_changelog ${CMAKE_BINARY_DIR}/packaging/changelog)
  add_custom_command(OUTPUT ${spu_changelog}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/changelog ${spu_changelog}
    COMMAND ${SPU_GZIP} -9nf ${spu_changelog}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
    VERBATIM)
  install(FILES ${spu_changelog}.gz DESTINATION ${spu_doc_dir})
  set(spu_packaging_files ${spu_changelog}.gz)
  # spu-host's manual page from its help texts, where the build can run it.
  if(NOT CMAKE_CROSSCOMPILING)
    set(spu_manpage ${CMAKE_BINARY_DIR}/packaging/spu-host.1)
    add_custom_command(OUTPUT ${spu_manpage}.gz
      COMMAND ${CMAKE_COMMAND} -DHOST=$<TARGET_FILE:spu-host> -DTEMPLATE=${PROJECT_SOURCE_DIR}/packaging/spu-host.1.in
              -DVERSION=${PROJECT_VERSION} -DOUT=${spu_manpage} -P ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
      COMMAND ${SPU_GZIP} -9nf ${spu_manpage}
      DEPENDS spu-host ${PROJECT_SOURCE_DIR}/packaging/spu-host.1.in ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
      VERBATIM)
    install(FILES ${spu_manpage}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    list(APPEND spu_packaging_files ${spu_manpage}.gz)
  endif()
  add_custom_target(spu_packaging_files ALL DEPENDS ${spu_packaging_files})

  # The package installs where the build was configured to (-DCMAKE_INSTALL_PREFIX=/usr
  # for Debian): the plug-in's RUNPATH names its folder there.
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION sound)
  set(CPACK_PACKAGE_DESCRIPTION [[The sound plug-in for Linux emulator hosts: a shared library with the 23
exports of a DirectSound sound plug-in, on its own stand-in for the Windows
interfaces (a software mixer with DirectSound's buffer semantics; sound
through SDL2, or into a WAV file).

spu-host, a command-line host, loads a plug-in by path and drives it
through its exports: it replays scripts of export calls, plays samples and
CD audio, and plays a short demo with the plug-in installed beside it.

libspu_record.so, a plug-in installed beside it, forwards every call to the
plug-in and records the calls as a script that spu-host replays.]])
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
endif()
include(CPack)
