# Damaged-body runs: builds WORK/NAME.im with mkimage from the kernel library and SOURCE, its
# program's arguments ARGS (with SAVED set, runs it once, the program saving itself as
# WORK/SAVED, and damages that image instead, once it has been resumed RESUMES times, each run
# saving the next generation over it), then runs COUNT damaged copies of its body
# (with SPAN set, of its first SPAN bytes) through the real engine with body_flip from SEED
# (FLAGS: body_flip's options), each under LIMIT seconds: none may end by a signal or outlive
# the limit. ENV: NAME=value settings for every run's environment.
# Inputs: MKIMAGE, TESSEL, BODYFLIP, KERNEL_DIR, SOURCE, NAME, ARGS, SAVED, RESUMES, WORK, SEED, COUNT,
# LIMIT, SPAN, FLAGS, ENV.
file(GLOB kernel ${KERNEL_DIR}/*.som)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
separate_arguments(arguments UNIX_COMMAND "${ARGS}")
set(image ${WORK}/${NAME}.im)
execute_process(COMMAND ${MKIMAGE} -o ${image} ${kernel} ${SOURCE} --args ${NAME} ${arguments}
                RESULT_VARIABLE made OUTPUT_VARIABLE made_out ERROR_VARIABLE made_err)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "mkimage failed (${made}):\n${made_out}${made_err}")
endif()
separate_arguments(environment UNIX_COMMAND "${ENV}")
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
if(DEFINED SAVED)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${TESSEL} -noherald ${image} WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  if(NOT status EQUAL 0 OR NOT EXISTS ${WORK}/${SAVED})
    message(FATAL_ERROR "${NAME} did not save ${SAVED}: status ${status}\n${out}${err}")
  endif()
  set(image ${WORK}/${SAVED})
  if(NOT "${RESUMES}" STREQUAL "")
    foreach(i RANGE 1 ${RESUMES})
      execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${TESSEL} -noherald ${image} WORKING_DIRECTORY ${WORK}
                      RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "${NAME}: resumed run ${i} ended with status ${status}\n${out}${err}")
      endif()
    endforeach()
  endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${BODYFLIP} ${flags} ${TESSEL} ${image} ${SEED} ${COUNT} ${LIMIT} ${WORK} ${SPAN} WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NAME}:\n${err}")
endif()
message(STATUS "${err}")
