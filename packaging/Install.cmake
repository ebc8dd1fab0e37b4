# Install rules and Debian packages (included by the top-level CMakeLists).
#
# One build gives three packages (scripts/package.sh runs CPack):
#   station  vidivovad         the daemon, account tools, helpers, web pages,
#                              PAM service, systemd unit and init script
#   client   vidivovad-client  vidivovad-burn with its man page and completion
#   farm     vidivovad-farm    the simulators and simdrive, for demos and tests
# The layout follows the FHS: programs not meant for users in
# /usr/lib/vidivovad, web files in /usr/share/vidivovad, state in
# /var/lib/vidivovad, spool /var/spool/vidivovad, log /var/log/vidivovad.
# The daemon learns them from its service's environment and from the
# configuration the station package writes once (packaging/config.default).
# The configuration directory stays /etc/VIDivovad.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()

# The one place of the maintainer field: control files, changelog, copyright.
set(VD_MAINTAINER "The VIDivovad developers <vidivovad@example.org>"
    CACHE STRING "Maintainer of the Debian packages")

file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime/Version.h _vd_version_line
     REGEX "kVersion = \"[^\"]+\"")
string(REGEX REPLACE ".*kVersion = \"([^\"]+)\".*" "\\1" VD_VERSION "${_vd_version_line}")
if(NOT VD_VERSION MATCHES "^[0-9][0-9A-Za-z.+~-]*$")
  message(FATAL_ERROR "no version found in src/runtime/Version.h")
endif()

set(_vd_pkg_src ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(_vd_pkg_bin ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(VD_LIBEXEC lib/vidivovad)
set(VD_SHARE share/vidivovad)
# What the station hands out on its "Command-line client" page: filled by
# scripts/package.sh (the client's .deb and its bundle) before the station
# is packed; empty in a plain build.
set(VD_DOWNLOADS_DIR ${CMAKE_CURRENT_BINARY_DIR}/downloads)
file(MAKE_DIRECTORY ${_vd_pkg_bin} ${VD_DOWNLOADS_DIR})

# ------------------------------------------------ compressed docs, man pages
find_program(VD_GZIP gzip REQUIRED)
set(_vd_gz_outputs)
function(vd_gzip src out)
  add_custom_command(OUTPUT ${out}
    COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" sh ${src} ${out}
    DEPENDS ${src} VERBATIM)
  set(_vd_gz_outputs ${_vd_gz_outputs} ${out} PARENT_SCOPE)
endfunction()

set(_vd_man_pages
  ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/VIDivovad.8
  ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/VUDavazar.8
  ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/ZIZaroruvo.8
  ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/simdrive.1
  ${CMAKE_CURRENT_SOURCE_DIR}/tools/client/vidivovad-burn.1)
foreach(_page ${_vd_man_pages})
  get_filename_component(_name ${_page} NAME)
  vd_gzip(${_page} ${_vd_pkg_bin}/${_name}.gz)
endforeach()

foreach(_p vidivovad vidivovad-client vidivovad-farm)
  set(VD_PACKAGE_NAME ${_p})
  configure_file(${_vd_pkg_src}/changelog.in ${_vd_pkg_bin}/${_p}/changelog @ONLY)
  configure_file(${_vd_pkg_src}/copyright ${_vd_pkg_bin}/${_p}/copyright @ONLY)
  vd_gzip(${_vd_pkg_bin}/${_p}/changelog ${_vd_pkg_bin}/${_p}/changelog.gz)
endforeach()
vd_gzip(${CMAKE_CURRENT_SOURCE_DIR}/README.md ${_vd_pkg_bin}/README.md.gz)
add_custom_target(vd_package_docs ALL DEPENDS ${_vd_gz_outputs})

# simdrive writes farm.path beside itself (--register), where the simulators
# read it: the program lives with them, /usr/bin has a link.
file(CREATE_LINK ../${VD_LIBEXEC}/simdrive ${_vd_pkg_bin}/simdrive SYMBOLIC)

# ------------------------------------------------------------------ station
install(TARGETS VIDivovad RUNTIME DESTINATION sbin COMPONENT station)
# The account tools are the daemon under other names (links made at build).
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VUDavazar ${CMAKE_CURRENT_BINARY_DIR}/ZIZaroruvo
        DESTINATION sbin COMPONENT station)
foreach(_t VERavezEziv ZODuvirud setScheduler)
  if(TARGET ${_t})
    install(TARGETS ${_t} RUNTIME DESTINATION ${VD_LIBEXEC} COMPONENT station)
  endif()
endforeach()

# The web directory; the client's page is made at install time, with the
# files of the downloads directory, their sizes and SHA-256 sums.
install(DIRECTORY http/ DESTINATION ${VD_SHARE}/http COMPONENT station
        REGEX "/Pelorin/index\\.html$" EXCLUDE)
install(DIRECTORY ${VD_DOWNLOADS_DIR}/ DESTINATION ${VD_SHARE}/http/Pelorin COMPONENT station)
install(CODE "
  set(VD_PAGE_IN \"${CMAKE_CURRENT_SOURCE_DIR}/http/Pelorin/index.html\")
  set(VD_DOWNLOADS \"${VD_DOWNLOADS_DIR}\")
  set(VD_PAGE_OUT \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VD_SHARE}/http/Pelorin/index.html\")
  include(\"${_vd_pkg_src}/DownloadsPage.cmake\")
" COMPONENT station)
# The first configuration, headed by the version it comes with (so each
# version ships its own, as the upgrade test needs).
install(CODE "
  set(_v \"\$ENV{VD_PACKAGE_VERSION}\")
  if(_v STREQUAL \"\")
    set(_v \"${VD_VERSION}\")
  endif()
  file(READ \"${_vd_pkg_src}/config.default\" _text)
  string(REPLACE \"@VERSION@\" \"\${_v}\" _text \"\${_text}\")
  file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VD_SHARE}/config.default\" \"\${_text}\")
" COMPONENT station)

# Empty working directories; their owners are set by the package's scripts.
foreach(_d /var/lib/vidivovad/tools /var/lib/vidivovad/projects /var/lib/vidivovad/export
           /var/spool/vidivovad /var/log/vidivovad)
  install(DIRECTORY DESTINATION ${_d} COMPONENT station)
endforeach()

install(FILES ${_vd_pkg_src}/config-root DESTINATION /etc/VIDivovad COMPONENT station)
install(FILES etc/vidivovad.pam DESTINATION /etc/pam.d RENAME vidivovad COMPONENT station)
install(PROGRAMS etc/vidivovad.init DESTINATION /etc/init.d RENAME vidivovad COMPONENT station)
install(FILES etc/VIDivovad.default DESTINATION /etc/default RENAME VIDivovad COMPONENT station)
install(FILES etc/vidivovad.service DESTINATION /lib/systemd/system COMPONENT station)
install(FILES ${_vd_pkg_bin}/VIDivovad.8.gz ${_vd_pkg_bin}/VUDavazar.8.gz
              ${_vd_pkg_bin}/ZIZaroruvo.8.gz DESTINATION share/man/man8 COMPONENT station)
install(FILES ${_vd_pkg_bin}/vidivovad/copyright ${_vd_pkg_bin}/vidivovad/changelog.gz
              ${_vd_pkg_bin}/README.md.gz etc/config.eg
        DESTINATION share/doc/vidivovad COMPONENT station)

# ------------------------------------------------------------------- client
if(TARGET vidivovad-burn)
  install(TARGETS vidivovad-burn RUNTIME DESTINATION bin COMPONENT client)
endif()
install(FILES ${_vd_pkg_bin}/vidivovad-burn.1.gz DESTINATION share/man/man1 COMPONENT client)
install(FILES tools/client/vidivovad-burn.bash-completion
        DESTINATION share/bash-completion/completions RENAME vidivovad-burn COMPONENT client)
install(FILES ${_vd_pkg_bin}/vidivovad-client/copyright ${_vd_pkg_bin}/vidivovad-client/changelog.gz
        DESTINATION share/doc/vidivovad-client COMPONENT client)

# --------------------------------------------------------------------- farm
foreach(_t simdrive cdrecord-dummy cdrdao-dummy growisofs-dummy dvd+rw-format-dummy
           dvd+rw-mediainfo-dummy ZODuvirud-dummy mkisofs-sim)
  if(TARGET ${_t})
    install(TARGETS ${_t} RUNTIME DESTINATION ${VD_LIBEXEC} COMPONENT farm)
  endif()
endforeach()
install(FILES ${_vd_pkg_bin}/simdrive DESTINATION bin COMPONENT farm)
install(FILES ${_vd_pkg_bin}/simdrive.1.gz DESTINATION share/man/man1 COMPONENT farm)
install(FILES ${_vd_pkg_bin}/vidivovad-farm/copyright ${_vd_pkg_bin}/vidivovad-farm/changelog.gz
        DESTINATION share/doc/vidivovad-farm COMPONENT farm)

# ---------------------------------------------------------- Debian packages
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL station client farm)
set(CPACK_PACKAGE_NAME vidivovad)
set(CPACK_PACKAGE_VERSION ${VD_VERSION})
set(CPACK_PACKAGE_CONTACT "${VD_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# scripts/package.sh may pack another version of the same build (the
# upgrade test does): VD_PACKAGE_VERSION, read when cpack runs.
configure_file(${_vd_pkg_src}/CPackProject.cmake.in ${_vd_pkg_bin}/CPackProject.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${_vd_pkg_bin}/CPackProject.cmake)

set(CPACK_DEBIAN_STATION_PACKAGE_NAME vidivovad)
set(CPACK_DEBIAN_STATION_PACKAGE_SECTION otherosfs)
set(CPACK_COMPONENT_STATION_DESCRIPTION "CD/DVD burning server for the users of a network
VIDivovad lets network clients write CDs and DVDs on the writers of one
server: uploads into a spool, a queue per writer, parallel copies,
verification, and a web interface with status pages, a browser client and
a configuration editor on the same port. The station hands out its
command-line client on its web pages.")
set(CPACK_DEBIAN_STATION_PACKAGE_DEPENDS
    "passwd, init-system-helpers (>= 1.52), genisoimage, wodim, growisofs, dvd+rw-tools, cdrdao, sox, mpg123, vorbis-tools")
# invoke-rc.d --skip-systemd-native in the maintainer scripts.
set(CPACK_DEBIAN_STATION_PACKAGE_PREDEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_STATION_PACKAGE_RECOMMENDS "media-types, vidivovad-client")
set(CPACK_DEBIAN_STATION_PACKAGE_SUGGESTS "vidivovad-farm")
set(CPACK_DEBIAN_STATION_PACKAGE_CONTROL_EXTRA
    ${_vd_pkg_src}/station/postinst ${_vd_pkg_src}/station/prerm
    ${_vd_pkg_src}/station/postrm ${_vd_pkg_src}/station/conffiles
    ${_vd_pkg_src}/station/triggers)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME vidivovad-client)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION otherosfs)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "command-line client of the VIDivovad burning server
vidivovad-burn burns a folder, audio tracks or an image on a VIDivovad
station of the network, blanks rewritable media, copies CDs and fetches
the image the station builds. It shows one progress line and ends with
an exit code per kind of error.")

set(CPACK_DEBIAN_FARM_PACKAGE_NAME vidivovad-farm)
set(CPACK_DEBIAN_FARM_PACKAGE_SECTION otherosfs)
set(CPACK_COMPONENT_FARM_DESCRIPTION "virtual drive farm of the VIDivovad burning server
Simulators of cdrecord, cdrdao, growisofs, dvd+rw-format, dvd+rw-mediainfo
and the station's verify tool, which act on a farm of virtual drives
instead of hardware, and simdrive, which makes a farm and puts media in.
For demos and tests of a station without writers (simulation = on).")
set(CPACK_DEBIAN_FARM_PACKAGE_DEPENDS "vidivovad (= ${VD_VERSION}), genisoimage")
set(CPACK_DEBIAN_FARM_PACKAGE_CONTROL_EXTRA
    ${_vd_pkg_src}/farm/postinst ${_vd_pkg_src}/farm/postrm)
include(CPack)
