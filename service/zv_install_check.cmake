# Installs the service component under a scratch prefix and checks that the
# unit's ExecStart names the program as installed there.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --component zvservice --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
file(STRINGS "${PREFIX}/lib/systemd/system/ZerinRpcService.service" exec REGEX "^ExecStart=")
string(REPLACE "ExecStart=" "" program "${exec}")
if(NOT program STREQUAL "${PREFIX}/lib/zerinfp/ZerinRpcService" OR NOT EXISTS "${program}")
  message(FATAL_ERROR "the unit starts '${program}', not the program installed under ${PREFIX}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
