# Installs both packages' files as the packages hold them, below /usr in a directory of its own,
# and reads every Markdown document there: its links must resolve among the installed files.
#   cmake -DBUILD=DIR -DDESTDIR=DIR -DCHECK=doc_check -P this
file(REMOVE_RECURSE "${DESTDIR}")
set(ENV{DESTDIR} "${DESTDIR}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix /usr OUTPUT_QUIET
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cmake --install into ${DESTDIR} failed")
endif()
execute_process(COMMAND "${CHECK}" "${DESTDIR}" RESULT_VARIABLE status)
file(REMOVE_RECURSE "${DESTDIR}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed documents above do not render as written")
endif()
