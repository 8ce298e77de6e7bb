# Runs an example program with its standard output going into a pipe whose reader ends at
# once, and compares its standard error and exit status with the golden files: its writes
# then fail with EPIPE, and the report of the failure goes to standard error once.
# Inputs: MKIMAGE, TESSEL, KERNEL_DIR, SOURCE, NAME, GOLDEN (path without suffix), WORK, ARGS.
include(${CMAKE_CURRENT_LIST_DIR}/runLimit.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/makeImage.cmake)
separate_arguments(arguments UNIX_COMMAND "${ARGS}")
execute_process(COMMAND ${TESSEL} -noherald ${image} ${arguments} COMMAND true WORKING_DIRECTORY ${WORK}
                RESULTS_VARIABLE statuses OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT ${LIMIT})
list(GET statuses 0 status)
file(READ ${GOLDEN}.err want_err)
file(STRINGS ${GOLDEN}.status want_status LIMIT_COUNT 1)
if(NOT status STREQUAL want_status OR NOT err STREQUAL want_err)
  message(FATAL_ERROR "status ${status}, expected ${want_status}\n--- standard error\n${err}--- expected\n${want_err}")
endif()
