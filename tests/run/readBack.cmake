# Reads printed values back through mkimage: runs 'NAME print', which prints the source of a
# class holding its values' printStrings, compiles that text with mkimage together with the
# program, runs 'NAME check' on the image made so and compares its standard output with
# GOLDEN.check. The printed text goes to a file as it is, bytes no text holds included.
# Inputs: MKIMAGE, TESSEL, EMULATOR, KERNEL_DIR, SOURCE, NAME, GOLDEN (without suffix), WORK.
include(${CMAKE_CURRENT_LIST_DIR}/makeImage.cmake)
execute_process(COMMAND ${EMULATOR} ${TESSEL} -noherald ${image} ${NAME} print WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE status OUTPUT_FILE ${WORK}/${NAME}Printed.som ERROR_VARIABLE err TIMEOUT 60)
if(NOT status EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "printing failed (${status}):\n${err}")
endif()
execute_process(COMMAND ${EMULATOR} ${MKIMAGE} -o ${WORK}/check.im ${kernel} ${SOURCE} ${WORK}/${NAME}Printed.som
                        --args ${NAME}
                RESULT_VARIABLE made OUTPUT_VARIABLE made_out ERROR_VARIABLE made_err)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "mkimage cannot read what was printed (${made}):\n${made_out}${made_err}")
endif()
execute_process(COMMAND ${EMULATOR} ${TESSEL} -noherald check.im ${NAME} check WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
file(READ ${GOLDEN}.check want)
if(NOT status EQUAL 0 OR NOT err STREQUAL "" OR NOT out STREQUAL want)
  message(FATAL_ERROR "status ${status}\n--- standard error\n${err}--- got\n${out}--- expected\n${want}")
endif()
