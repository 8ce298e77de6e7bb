# Runs a program that saves itself to saved.im, and then that image RUNS times: each run
# resumes the newest generation, which may save the next over the file it was loaded from.
# A program that saves SAVES images in one run (saved.im.1 to saved.im.SAVES) has each of
# them resumed once instead, in order. The outputs in order are compared with the golden
# file, and every run must exit 0 with nothing on standard error, but for the last one when
# LAST (a path without suffix) names the standard error (LAST.err) and exit status
# (LAST.status) it ends with.
# Inputs: MKIMAGE, TESSEL, IMAGEZIP, KERNEL_DIR, SOURCE, PROGRAM (its class), ARGS (the
# program's arguments after the file name, separated by spaces), RUNS or SAVES, GOLDEN, WORK,
# OPTIONS (every run), RESUME_OPTIONS (the first resumed run), ZIP (a compression level: the
# first saved image is compressed before it is resumed), STRESS (TESSEL_SCAVENGE_STRESS), ENV
# (NAME=value settings for every run's environment), LAST, LIMIT (the release build's seconds
# for each run, default 240; see runLimit.cmake).
if(NOT DEFINED LIMIT)
  set(LIMIT 240)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/runLimit.cmake)
file(GLOB kernel ${KERNEL_DIR}/*.som)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
separate_arguments(arguments UNIX_COMMAND "${ARGS}")
execute_process(COMMAND ${EMULATOR} ${MKIMAGE} -o ${WORK}/State.im ${kernel} ${SOURCE} --args ${PROGRAM} saved.im ${arguments}
                RESULT_VARIABLE made OUTPUT_VARIABLE made_out ERROR_VARIABLE made_err)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "mkimage failed (${made}):\n${made_out}${made_err}")
endif()
if(DEFINED STRESS)
  set(ENV{TESSEL_SCAVENGE_STRESS} ${STRESS})
endif()
separate_arguments(options UNIX_COMMAND "${OPTIONS}")
separate_arguments(resume UNIX_COMMAND "${RESUME_OPTIONS}")
separate_arguments(environment UNIX_COMMAND "${ENV}")
set(all "")
set(extra "")
set(images State.im)
if(DEFINED SAVES)
  foreach(i RANGE 1 ${SAVES})
    list(APPEND images saved.im.${i})
  endforeach()
else()
  foreach(i RANGE 1 ${RUNS})
    list(APPEND images saved.im)
  endforeach()
endif()
list(LENGTH images remaining)
foreach(image IN LISTS images)
  math(EXPR remaining "${remaining} - 1")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${EMULATOR} ${TESSEL} -noherald ${options} ${extra} ${image} WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT ${LIMIT})
  set(want_status 0)
  set(want_err "")
  if(remaining EQUAL 0 AND DEFINED LAST)
    file(STRINGS ${LAST}.status want_status LIMIT_COUNT 1)
    file(READ ${LAST}.err want_err)
  endif()
  if(NOT status STREQUAL want_status OR NOT err STREQUAL want_err)
    message(FATAL_ERROR "${image} ${OPTIONS} ${extra}: status ${status}, expected ${want_status}\n${all}${out}${err}"
            "--- expected on standard error\n${want_err}")
  endif()
  string(APPEND all "${out}")
  if(image STREQUAL "State.im" AND DEFINED ZIP)
    execute_process(COMMAND ${EMULATOR} ${IMAGEZIP} -${ZIP} saved.im zipped.im WORKING_DIRECTORY ${WORK} RESULT_VARIABLE zipped)
    if(NOT zipped EQUAL 0)
      message(FATAL_ERROR "imagezip failed (${zipped})")
    endif()
    file(RENAME ${WORK}/zipped.im ${WORK}/saved.im)
  endif()
  if(image STREQUAL "State.im")
    set(extra ${resume})
  else()
    set(extra "")
  endif()
endforeach()
file(READ ${GOLDEN} want)
if(NOT all STREQUAL want)
  message(FATAL_ERROR "output differs:\n--- got\n${all}--- expected\n${want}")
endif()
