# The palette cases (WinPalette*) on an Xvfb screen of 8 bits a pixel, where Wine's display
# has a palette of 256 entries. The Wine prefix is the test's own and its server is stopped
# at the end, so the next run starts with a desktop on its own display.
# Inputs: EMULATOR, TESTS, PREFIX.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env TESSEL_WINEPREFIX=${PREFIX}
    xvfb-run -a -s "-screen 0 640x480x8" ${EMULATOR} ${TESTS} --gtest_filter=WinPalette*
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 150)
execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${PREFIX} wineserver -k OUTPUT_QUIET ERROR_QUIET)
if(NOT status EQUAL 0 OR NOT out MATCHES "PASSED.*1 test")
  message(FATAL_ERROR "the palette cases failed (${status}):\n${out}${err}")
endif()
message(STATUS "${out}")
