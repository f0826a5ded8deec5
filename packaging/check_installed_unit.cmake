# Installs the build under another prefix than the configured one and checks the unit there: it
# must name that install's daemon and require the data directory.
#   cmake -DBUILD=DIR -DPREFIX=DIR -DOUTPUT_DIR=DIR -DUNIT_DIR=lib/systemd/system -P this
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${PREFIX}"
                OUTPUT_QUIET RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cmake --install --prefix ${PREFIX} failed")
endif()
file(READ "${PREFIX}/${UNIT_DIR}/ezortd_daemon.service" unit)
file(REMOVE_RECURSE "${PREFIX}")
foreach(line "ExecStart=${PREFIX}/bin/ezortd_daemon" "ReadWritePaths=${OUTPUT_DIR}")
  string(FIND "${unit}" "\n${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the installed unit lacks the line ${line}:\n${unit}")
  endif()
endforeach()
