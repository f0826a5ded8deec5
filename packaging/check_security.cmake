# Fails unless systemd's offline security review scores UNIT below LIMIT.
execute_process(COMMAND ${SYSTEMD_ANALYZE} security --offline=yes --no-pager ${UNIT}
                OUTPUT_VARIABLE report ERROR_VARIABLE errors RESULT_VARIABLE ignored)
string(REGEX MATCH "Overall exposure level for [^:]*: ([0-9.]+)" found "${report}")
if(NOT found)
  message(FATAL_ERROR "no exposure level in:\n${report}${errors}")
endif()
message(STATUS "exposure level ${CMAKE_MATCH_1}")
if(CMAKE_MATCH_1 GREATER_EQUAL LIMIT)
  message(FATAL_ERROR "exposure level ${CMAKE_MATCH_1} is not below ${LIMIT}:\n${report}")
endif()
