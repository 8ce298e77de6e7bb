# Runs the exit-race program RUNS times in MODE (join: its threads ended before the process
# ends, as the engine's exit path does) and fails on any run whose status is not 7.
# Inputs: EMULATOR, PROGRAM, MODE, RUNS.
set(lost "")
foreach(run RANGE 1 ${RUNS})
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${MODE} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err TIMEOUT 60)
  if(NOT status STREQUAL "7" OR NOT out STREQUAL "exiting\n")
    string(APPEND lost "run ${run}: status ${status}, output '${out}'\n")
  endif()
endforeach()
if(NOT lost STREQUAL "")
  message(FATAL_ERROR "${MODE}: runs that lost their status:\n${lost}")
endif()
