# Installs the build under another prefix than the configured one and checks what starts the
# daemon there: its unit must name that install's program and be started by its bus node's
# device unit, which the udev rule makes of that node alone.
#   cmake -DBUILD=DIR -DPREFIX=DIR -DBUS_PATH=/dev/i2c-1 -DBUS_UNIT=dev-i2c\x2d1.device
#         -DBUS_NAME=i2c-1 -DSYSTEMD_ESCAPE=systemd-escape -DUNIT_DIR=lib/systemd/system
#         -DRULES_DIR=lib/udev/rules.d -P this
# The device unit's name must be systemd's own for the node.
execute_process(COMMAND ${SYSTEMD_ESCAPE} --path --suffix=device ${BUS_PATH}
                OUTPUT_VARIABLE escaped OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(failed OR NOT escaped STREQUAL BUS_UNIT)
  message(FATAL_ERROR "systemd names ${BUS_PATH}'s device unit '${escaped}', not '${BUS_UNIT}'")
endif()
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${PREFIX}"
                OUTPUT_QUIET RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cmake --install --prefix ${PREFIX} failed")
endif()
set(expected_${UNIT_DIR}/ezortd_daemon.service
    "ExecStart=${PREFIX}/bin/ezortd_daemon" "BindsTo=${BUS_UNIT}" "WantedBy=${BUS_UNIT}"
    # Refused, the daemon would run on without its own confinement, silently.
    "SystemCallFilter=landlock_create_ruleset landlock_add_rule landlock_restrict_self")
set(expected_${RULES_DIR}/60-ezo-sensors.rules
    "SUBSYSTEM==\"i2c-dev\", KERNEL==\"${BUS_NAME}\", TAG+=\"systemd\"")
set(expected_lib/modules-load.d/ezo-sensors.conf i2c-dev)
foreach(file ${UNIT_DIR}/ezortd_daemon.service ${RULES_DIR}/60-ezo-sensors.rules
             lib/modules-load.d/ezo-sensors.conf)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "the install lacks ${file}")
  endif()
  file(READ "${PREFIX}/${file}" text)
  foreach(line ${expected_${file}})
    string(FIND "${text}" "\n${line}\n" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the installed ${file} lacks the line ${line}:\n${text}")
    endif()
  endforeach()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
