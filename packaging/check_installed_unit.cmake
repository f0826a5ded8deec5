# Installs the build under another prefix than the configured one and checks the units there:
# they must name that install's programs, and the daemon's must require the data directory.
#   cmake -DBUILD=DIR -DPREFIX=DIR -DOUTPUT_DIR=DIR -DUNIT_DIR=lib/systemd/system
#         -DHELPER_DIR=libexec/ezo-sensors -P this
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${PREFIX}"
                OUTPUT_QUIET RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cmake --install --prefix ${PREFIX} failed")
endif()
set(expected_ezortd_daemon.service "ExecStart=${PREFIX}/bin/ezortd_daemon"
                                   "ReadWritePaths=${OUTPUT_DIR}")
set(expected_ezortd_daemon-datadir.service
    "ExecStart=${PREFIX}/${HELPER_DIR}/ezortd_daemon-datadir")
foreach(name ezortd_daemon.service ezortd_daemon-datadir.service)
  file(READ "${PREFIX}/${UNIT_DIR}/${name}" unit)
  foreach(line ${expected_${name}})
    string(FIND "${unit}" "\n${line}\n" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the installed ${name} lacks the line ${line}:\n${unit}")
    endif()
  endforeach()
endforeach()
foreach(file "${UNIT_DIR}/ezortd_daemon-datadir.timer" "${HELPER_DIR}/ezortd_daemon-datadir"
             lib/modules-load.d/ezo-sensors.conf)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "the install lacks ${file}")
  endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
