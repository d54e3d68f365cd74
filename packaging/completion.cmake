# Writes a shell's completion script as the built program prints it:
#   cmake -DPROGRAM=path/to/tunnelsmith -DSHELL=bash -DOUTPUT=file -P completion.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(
  COMMAND "${PROGRAM}" completion "${SHELL}"
  OUTPUT_FILE "${OUTPUT}.tmp"
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "${PROGRAM} completion ${SHELL} failed (${status}): ${errors}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
