# Debian packages, one per install component: cmake --build BUILD --target package, for the
# build's own architecture. ezo-sensors is what a board takes; ezo-sensors-sim, the simulated bus,
# is for a machine without the sensors.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ezo-sensors)
# A native package: the version has no Debian revision (packaging/version.cmake).
set(CPACK_PACKAGE_VERSION ${EZO_VERSION})
set(CPACK_PACKAGE_CONTACT "ezo-sensors maintainers <maintainers@users.noreply.c-seed-b34eddc3.example>")
# Each package's description below starts with its own summary line; CPack prepends no other
# when the common summary is left at its default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ezo-sensors ezo-sensors-sim)
# Every install() rule names one of the two: one without would silently be in neither package.
get_cmake_property(components COMPONENTS)
list(REMOVE_ITEM components ${CPACK_COMPONENTS_ALL})
if(components)
  message(FATAL_ERROR "install() rules of component(s) '${components}' are in no package: "
                      "give them COMPONENT ezo-sensors or ezo-sensors-sim")
endif()

set(CPACK_DEBIAN_EZO-SENSORS_PACKAGE_NAME ezo-sensors)
set(CPACK_DEBIAN_EZO-SENSORS_PACKAGE_SECTION utils)
# i2c-tools makes the i2c group that the unit runs with and the udev rule giving it /dev/i2c-*.
set(CPACK_DEBIAN_EZO-SENSORS_PACKAGE_DEPENDS "libc6 (>= 2.34), i2c-tools")
set(CPACK_DEBIAN_EZO-SENSORS_DESCRIPTION
    "EZO RTD and HTU21D sensor readers for I2C bus 1
ezortd and htu21d take one reading and print it as JSON; ezortd_daemon keeps
the EZO RTD reading in a one-line JSON file, run by a sandboxed systemd unit
that the package enables and starts where the daemon's user exists. i2c-dev
is loaded at boot, so that /dev/i2c-1 exists.")
set(CPACK_DEBIAN_EZO-SENSORS_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/preinst ${PROJECT_BINARY_DIR}/packaging/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm ${PROJECT_BINARY_DIR}/packaging/debian/postrm)

set(CPACK_DEBIAN_EZO-SENSORS-SIM_PACKAGE_NAME ezo-sensors-sim)
set(CPACK_DEBIAN_EZO-SENSORS-SIM_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_EZO-SENSORS-SIM_PACKAGE_DEPENDS "libc6 (>= 2.34)")
set(CPACK_DEBIAN_EZO-SENSORS-SIM_DESCRIPTION
    "simulated I2C bus for the EZO RTD and HTU21D readers
i2c-sim runs ezortd, htu21d or ezortd_daemon, unchanged, on a simulated bus
with simulated sensors, where none is wired: for development and tests on a
machine without the sensors. A scenario file sets the sensors' replies and
the faults to inject.")

set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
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
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                                GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The packages' files dated with the commit's time, not the build's, so that a commit gives the
# same bytes whenever and wherever it is packaged (a SOURCE_DATE_EPOCH given is kept).
if(EZO_COMMIT_TIME)
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/cpack-time.cmake
       "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n  set(ENV{SOURCE_DATE_EPOCH} ${EZO_COMMIT_TIME})\nendif()\n"
       # Never a package of a tree other than the configured one (packaging/version.cmake).
       "include(\"${PROJECT_BINARY_DIR}/packaging/version-check.cmake\" OPTIONAL)\n")
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/cpack-time.cmake)
endif()
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/installed_size.cmake)
include(CPack)
