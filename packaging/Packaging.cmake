# The Debian package: the programs in one application folder, the systemd
# units (system and user), the settings program's desktop entry, and the
# maintainer scripts that set up the service account. `cpack -G DEB` in the
# build folder makes it.
set(ORDWYN_APPDIR opt/ordwyn-client)
set(ORDWYN_PACKAGING_DIR ${PROJECT_BINARY_DIR}/packaging)

add_executable(ordwyn_unitgen ${PROJECT_SOURCE_DIR}/packaging/unitgen.cpp)
target_link_libraries(ordwyn_unitgen PRIVATE ordwyn_service)
add_custom_command(
  OUTPUT ${ORDWYN_PACKAGING_DIR}/system/OrdwynClient.service ${ORDWYN_PACKAGING_DIR}/user/OrdwynClient.service
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ORDWYN_PACKAGING_DIR}/system ${ORDWYN_PACKAGING_DIR}/user
  COMMAND ordwyn_unitgen system /${ORDWYN_APPDIR}/ ${ORDWYN_PACKAGING_DIR}/system/OrdwynClient.service
  COMMAND ordwyn_unitgen user /${ORDWYN_APPDIR}/ ${ORDWYN_PACKAGING_DIR}/user/OrdwynClient.service
  DEPENDS ordwyn_unitgen
  COMMENT "Writing the systemd units of the package")
add_custom_target(ordwyn_units ALL DEPENDS ${ORDWYN_PACKAGING_DIR}/system/OrdwynClient.service)

install(TARGETS tolvane RUNTIME DESTINATION ${ORDWYN_APPDIR})
foreach(program tolvanecfg tolvanesim tolvanesend)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${ORDWYN_APPDIR})
  endif()
endforeach()
install(FILES ${ORDWYN_PACKAGING_DIR}/system/OrdwynClient.service DESTINATION lib/systemd/system)
install(FILES ${ORDWYN_PACKAGING_DIR}/user/OrdwynClient.service DESTINATION usr/lib/systemd/user)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/ordwyn-client-settings.desktop DESTINATION usr/share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/com.ordwyn.client.settings.policy
        DESTINATION usr/share/polkit-1/actions)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ordwyn-client)
set(CPACK_PACKAGE_VENDOR "Ordwyn Client")
set(CPACK_PACKAGE_CONTACT "Ordwyn Client maintainers <maintainers@ordwyn-client.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Paging client: plays what the announcement server sends")
set(CPACK_PACKAGE_DESCRIPTION
    "The client daemon tolvane keeps a connection to the central announcement\nserver and plays sound files, live MP3 audio and RTP speech on the local\nsound card; tolvanecfg sets it up, in a window or on the command line.")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The programs' architecture, not the build machine's: a cross build for
# arm64 boards makes ordwyn-client_3.1_arm64.deb.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts' own needs; the libraries come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.52)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(packaging/Docs.cmake)
include(CPack)
