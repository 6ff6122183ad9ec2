# The Debian package halvex-netstream, built from the build directory with `cpack -G DEB`:
# the binaries in /usr/bin, the installed configuration as a conffile, the systemd unit,
# the sysctl drop-in, the manual pages and the maintainer scripts that create the halvex
# user and enable the unit. Included last, so that every binary target is known.

set(HALVEX_PACKAGING_DIR ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(HALVEX_PACKAGE_STAGE ${CMAKE_CURRENT_BINARY_DIR}/package)
set(HALVEX_PACKAGE_MAINTAINER "halvex-netstream developers <developers@halvex-netstream.example>"
    CACHE STRING "Maintainer field of the Debian package")

# --- Binaries: the collector, and its companions when this build has them.
install(TARGETS halvex-collector RUNTIME DESTINATION bin)
foreach(tool halvex-status halvex-replay)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION bin)
  endif()
endforeach()

# --- The installed configuration: the sample, writing its status document where the unit
# gives the collector a directory. Made from the sample so that the two never drift apart.
set(_sample ${HALVEX_PACKAGING_DIR}/collector.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_sample})
file(READ ${_sample} _config)
string(REGEX REPLACE "\"status_path\": *\"[^\"]*\"" "\"status_path\": \"/run/halvex-netstream/status.json\""
       _installed_config "${_config}")
if(_installed_config STREQUAL _config)
  message(FATAL_ERROR "${_sample} has no \"status_path\" to point at /run/halvex-netstream")
endif()
file(CONFIGURE OUTPUT ${HALVEX_PACKAGE_STAGE}/collector.json CONTENT "${_installed_config}" @ONLY)
install(FILES ${HALVEX_PACKAGE_STAGE}/collector.json DESTINATION /etc/halvex-netstream)

# --- The unit and the receive-buffer cap.
install(FILES ${HALVEX_PACKAGING_DIR}/halvex-collector.service DESTINATION /lib/systemd/system)
install(FILES ${HALVEX_PACKAGING_DIR}/60-halvex-netstream.conf DESTINATION /usr/lib/sysctl.d)

# --- Compressed at build time (gzip -n: no name or time stamp, so the same page gives
# the same bytes): every manual page in man/, the changelog.
file(GLOB _man_pages CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/man/*.1
     ${CMAKE_CURRENT_SOURCE_DIR}/man/*.8)
set(_changelog ${HALVEX_PACKAGING_DIR}/debian/changelog)
set(_gzipped)
foreach(page IN LISTS _man_pages _changelog)
  get_filename_component(_name ${page} NAME)
  set(_gz ${HALVEX_PACKAGE_STAGE}/${_name}.gz)
  add_custom_command(
    OUTPUT ${_gz}
    COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" gzip ${page} ${_gz}
    DEPENDS ${page}
    COMMENT "Compressing ${_name}"
    VERBATIM)
  list(APPEND _gzipped ${_gz})
  if(page STREQUAL _changelog)
    install(FILES ${_gz} DESTINATION share/doc/halvex-netstream)
  else()
    string(REGEX MATCH "[18]$" _section ${_name})
    install(FILES ${_gz} DESTINATION share/man/man${_section})
  endif()
endforeach()
add_custom_target(package_files ALL DEPENDS ${_gzipped})
install(FILES ${HALVEX_PACKAGING_DIR}/debian/copyright DESTINATION share/doc/halvex-netstream)

# The changelog's newest entry names the version the package carries.
file(STRINGS ${_changelog} _changelog_head LIMIT_COUNT 1)
if(NOT _changelog_head MATCHES "^halvex-netstream \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "${_changelog} must start with an entry for ${PROJECT_VERSION}")
endif()

# --- Maintainer scripts and the conffile list.
file(CONFIGURE OUTPUT ${HALVEX_PACKAGE_STAGE}/conffiles
     CONTENT "/etc/halvex-netstream/collector.json\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvex-netstream)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "halvex-netstream developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "flow-telemetry collector for NetFlow, IPFIX and sFlow")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "halvex-netstream receives NetFlow v5, NetFlow v9, IPFIX and sFlow v5 over\n"
    "UDP from routers and switches, accounts the traffic to each destination\n"
    "/24 in 250 ms buckets, finds each /24's peak one-second packet and bit\n"
    "rates, raises threshold alerts and replaces a JSON status document every\n"
    "250 ms for another program to act on. It sends nothing on the network.\n"
    "\n"
    "This package runs the collector as a systemd service under its own user.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HALVEX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser for the postinst; the libraries come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${HALVEX_PACKAGE_STAGE}/conffiles
    ${HALVEX_PACKAGING_DIR}/debian/postinst
    ${HALVEX_PACKAGING_DIR}/debian/prerm
    ${HALVEX_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The package test installs the package on this machine and runs it (it skips without root
# or dpkg, and when the package is installed already). The sanitizer build has no package
# worth installing.
if(NOT HALVEX_SANITIZE)
  add_test(NAME package
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/package_test.sh ${CMAKE_CPACK_COMMAND}
            ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(package PROPERTIES
    LABELS package RUN_SERIAL TRUE SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
