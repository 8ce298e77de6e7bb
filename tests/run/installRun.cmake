# Installs the build into a scratch prefix and runs a program from there: the installed
# mkimage is given the program alone and must find the installed kernel library; the
# installed tessel, found along PATH, runs the image, on Linux with -gui, which binds the X11
# library found through its link beside the program (no display is needed for that). Its
# standard output must be the golden one, with nothing on standard error and exit status 0.
# Inputs: BUILD (the build folder), WORK, SOURCE, NAME, GOLDEN (the .out file), EMULATOR
# (the programs' prefix, empty for native ones), SUFFIX (".exe" or empty), X11 (ON when the
# X11 library is built).
include(${CMAKE_CURRENT_LIST_DIR}/runLimit.cmake)
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${out}${err}")
endif()
set(expected bin/tessel${SUFFIX} bin/mkimage${SUFFIX} share/tessel/kernel/Object.som)
if(SUFFIX STREQUAL ".exe")
  list(APPEND expected bin/tesselw.exe)
endif()
if(X11)
  list(APPEND expected lib/tesselgui.so bin/tesselgui.so)
endif()
foreach(file IN LISTS expected)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the installation lacks ${file}")
  endif()
endforeach()
execute_process(COMMAND ${EMULATOR} ${prefix}/bin/mkimage${SUFFIX} -o ${WORK}/${NAME}.im ${SOURCE} --args ${NAME}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed mkimage failed (${status}):\n${out}${err}")
endif()
set(options -noherald)
set(environment "")
if(X11)
  set(options -gui -noherald)
  set(environment --unset=DISPLAY)
endif()
list(APPEND environment "PATH=${prefix}/bin:$ENV{PATH}")
if(EMULATOR)
  set(program ${prefix}/bin/tessel${SUFFIX})
else()
  set(program tessel)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${EMULATOR} ${program} ${options} ${NAME}.im
                WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT ${LIMIT})
file(READ ${GOLDEN} want)
if(NOT status STREQUAL "0" OR NOT err STREQUAL "" OR NOT out STREQUAL want)
  message(FATAL_ERROR "the installed tessel: status ${status}\n--- output\n${out}--- expected\n${want}--- errors\n${err}")
endif()
