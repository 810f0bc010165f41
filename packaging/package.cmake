# The Debian package (make deb): CPack's DEB generator over the install
# rules of the program, the manual and the documents, plus the files Debian
# wants in every package (a gzipped manual page, the copyright file and a
# gzipped changelog), which only the package gets.

set(DDP_DEB_MAINTAINER "ddpapply maintainers <maintainers@ddpapply.example>"
    CACHE STRING "The Debian package's maintainer, as Name <address>")

find_program(DDP_GZIP gzip)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
# -n keeps names and stamps out of the archives, so the package is the same
# whenever it is built.
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/ddpapply.1.gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${DDP_GZIP} -9n -c ${CMAKE_SOURCE_DIR}/ddpapply.1 > ${CMAKE_BINARY_DIR}/packaging/ddpapply.1.gz
  COMMAND ${DDP_GZIP} -9n -c ${CMAKE_BINARY_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/ddpapply.1 ${CMAKE_BINARY_DIR}/packaging/changelog)
add_custom_target(ddp_debian_files ALL
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/ddpapply.1.gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)

install(FILES ${CMAKE_BINARY_DIR}/packaging/ddpapply.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ddpapply)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${DDP_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${DDP_DEB_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "unattended installer of device-driver packages")
set(CPACK_PACKAGE_DESCRIPTION
  "ddpapply applies a device-driver package (driver files and *.DDP profiles)
to the installation tree of a PC operating system whose start-up
configuration is plain text: it copies the drivers, adds the statements
CONFIG.SYS lacks, writes ABIOS.SYS entries and runs presence checks.
On Linux the drives of the tree are host directories.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# VM disks need qemu-nbd and libnbd (loaded only when such a disk is opened, so
# shlibdeps does not see it) at run time; without them they get a reason that
# names the package.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qemu-utils, libnbd0")
set(CPACK_STRIP_FILES ON)
# One package holding these components; the plain manual page of
# `cmake --install` stays out, its gzipped copy goes in.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL program doc debian)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
include(CPack)
