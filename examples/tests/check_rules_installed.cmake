# Installs the package's files into a directory of its own and runs the rules' test there, as an
# owner runs it on a board or server: promtool started elsewhere, the test finding the rules
# beside it.
#   cmake -DBUILD=DIR -DDESTDIR=DIR -DPROMTOOL=promtool -DEXAMPLES=DIR -P this
file(REMOVE_RECURSE "${DESTDIR}")
set(ENV{DESTDIR} "${DESTDIR}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --component ezo-sensors OUTPUT_QUIET
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cmake --install into ${DESTDIR} failed")
endif()
execute_process(COMMAND "${PROMTOOL}" test rules
                        "${DESTDIR}${EXAMPLES}/prometheus/ezo-sensors.rules.test.yml"
                WORKING_DIRECTORY "${DESTDIR}" RESULT_VARIABLE status)
file(REMOVE_RECURSE "${DESTDIR}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "promtool test rules failed on the installed rules (above)")
endif()
