# Runs a program that fails with its standard error unwritable: on /dev/full, closed, and into
# a pipe whose reader has gone. The report is lost, and the program must end as it would have
# with standard error writable: the same standard output and exit status, from the golden
# files. With standard output into that pipe too (as `tessel prog.im 2>&1 | head -1` once
# head has ended), the program's first output fails, an error of its own: it ends with 1.
# Inputs: MKIMAGE, TESSEL, KERNEL_DIR, SOURCE, NAME, GOLDEN (path without suffix), WORK,
# EMULATOR.
include(${CMAKE_CURRENT_LIST_DIR}/runLimit.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/makeImage.cmake)
file(READ ${GOLDEN}.out want_out)
file(STRINGS ${GOLDEN}.status want_status LIMIT_COUNT 1)
# A FIFO opened for reading and writing, then for writing, and its reading end closed: a
# pipe with no reader, before the program starts, as no reader that ends on its own makes it.
set(noReader "rm -f noreader && mkfifo noreader && exec 3<>noreader 4>noreader 3<&- && rm noreader")
set(cases "full|exec \"$@\" 2>/dev/full"
          "closed|exec \"$@\" 2>&-"
          "pipe|${noReader} && exec \"$@\" 2>&4 4>&-"
          "both|${noReader} && exec \"$@\" >&4 2>&4 4>&-")
set(failures "")
foreach(case IN LISTS cases)
  string(FIND "${case}" "|" bar)
  string(SUBSTRING "${case}" 0 ${bar} tag)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${case}" ${bar} -1 script)
  execute_process(COMMAND sh -c "${script}" sh ${EMULATOR} ${TESSEL} -noherald ${image} WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT ${LIMIT})
  set(want ${want_out})
  set(want_code ${want_status})
  if(tag STREQUAL "both")
    set(want "")
    set(want_code 1)
  endif()
  if(NOT status STREQUAL want_code OR NOT out STREQUAL want OR NOT err STREQUAL "")
    string(APPEND failures "${tag}: status ${status}, expected ${want_code}\n--- standard output\n${out}"
           "--- expected\n${want}--- the shell's standard error\n${err}")
  endif()
endforeach()
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${NAME}:\n${failures}")
endif()
