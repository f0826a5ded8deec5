# Debian packages: cmake --build BUILD --target package, for the build's own architecture.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ezo-sensors)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ezo-sensors maintainers <maintainers@users.noreply.c-seed-b34eddc3.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "EZO RTD and HTU21D sensor readers for I2C bus 1")
set(CPACK_PACKAGE_DESCRIPTION
    "ezortd and htu21d take one reading and print it as JSON; ezortd_daemon keeps
the EZO RTD reading in a one-line JSON file, with a sandboxed systemd unit.
i2c-sim runs any of them on a simulated bus where no sensor is wired.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# The programs need only the C library: no libstdc++, and dlsym and pthread_once are in libc.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
# The package's architecture is the compiler's target, not the build machine's, which CPack
# would take (a 64-bit kernel under a 32-bit system reports aarch64 for an armhf build).
set(debian_architectures aarch64-linux-gnu=arm64 arm-linux-gnueabihf=armhf
                         arm-linux-gnueabi=armel x86_64-linux-gnu=amd64 i386-linux-gnu=i386)
foreach(pair ${debian_architectures})
  string(REPLACE "=" ";" pair ${pair})
  list(GET pair 0 triplet)
  if(CMAKE_CXX_LIBRARY_ARCHITECTURE STREQUAL triplet)
    list(GET pair 1 CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  endif()
endforeach()
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE AND CMAKE_CROSSCOMPILING)
  message(FATAL_ERROR "no Debian architecture known for '${CMAKE_CXX_LIBRARY_ARCHITECTURE}': "
                      "set CPACK_DEBIAN_PACKAGE_ARCHITECTURE")
endif()
# The scripts Debian's helpers write for a unit: register it, stop it on removal, forget it on purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                                GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
