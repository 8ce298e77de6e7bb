# Runs one example program through the real engine: builds its image with mkimage from the
# kernel library and the example (with the mkimage options of NAME.mkimage beside the source,
# for images no source can express), runs tessel on it with OPTIONS under a time limit, and
# compares standard output, standard error and the exit status with the golden files; lines
# of GOLDEN.dump must appear in the dump file the run writes.
# Inputs: MKIMAGE, TESSEL, KERNEL_DIR, SOURCE, NAME, GOLDEN (path without suffix), WORK, OPTIONS,
# ENV (optional NAME=value settings for the engine's environment), ARGS (optional arguments
# for the program after the image), LIMIT (the release build's seconds, default 60; see
# runLimit.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/runLimit.cmake)
# A script that made the image and laid out the work folder first sets IMAGE_MADE.
if(NOT IMAGE_MADE)
  include(${CMAKE_CURRENT_LIST_DIR}/makeImage.cmake)
endif()
separate_arguments(options UNIX_COMMAND "${OPTIONS}")
separate_arguments(environment UNIX_COMMAND "${ENV}")
separate_arguments(arguments UNIX_COMMAND "${ARGS}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${EMULATOR} ${TESSEL} -noherald ${options} ${image} ${arguments} WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT ${LIMIT})
file(READ ${GOLDEN}.out want_out)
set(want_err "")
if(EXISTS ${GOLDEN}.err)
  file(READ ${GOLDEN}.err want_err)
endif()
# Where standard error holds what varies from run to run (where a signal found the program,
# how many frames a runaway recursion left), GOLDEN.errmatch holds a regular expression that
# the whole of it must match instead.
set(err_pattern "")
if(EXISTS ${GOLDEN}.errmatch)
  file(READ ${GOLDEN}.errmatch err_pattern)
endif()
set(want_status 0)
if(EXISTS ${GOLDEN}.status)
  file(STRINGS ${GOLDEN}.status want_status LIMIT_COUNT 1)
endif()
set(failures "")
if(NOT status STREQUAL want_status)
  string(APPEND failures "status ${status}, expected ${want_status}\n")
endif()
if(NOT out STREQUAL want_out)
  string(APPEND failures "standard output differs:\n--- got\n${out}--- expected\n${want_out}")
endif()
if(NOT err_pattern STREQUAL "")
  if(NOT err MATCHES "^${err_pattern}$")
    string(APPEND failures "standard error does not match:\n--- got\n${err}--- pattern\n${err_pattern}\n")
  endif()
elseif(NOT err STREQUAL want_err)
  string(APPEND failures "standard error differs:\n--- got\n${err}--- expected\n${want_err}")
endif()
if(EXISTS ${GOLDEN}.dump)
  set(dump "")
  if(EXISTS ${WORK}/stack.txt)
    file(READ ${WORK}/stack.txt dump)
  endif()
  file(STRINGS ${GOLDEN}.dump want_lines)
  foreach(line IN LISTS want_lines)
    string(FIND "${dump}" "${line}\n" at)
    if(at LESS 0)
      string(APPEND failures "the dump lacks the line: ${line}\n")
    endif()
  endforeach()
endif()
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${NAME} ${OPTIONS}: ${failures}")
endif()
