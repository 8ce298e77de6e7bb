# Runs an example as runExample.cmake does, with loop-a and loop-b, symbolic links to each
# other, beside its image: a loop no program can make on every platform.
# Inputs: those of runExample.cmake.
include(${CMAKE_CURRENT_LIST_DIR}/makeImage.cmake)
file(CREATE_LINK loop-b ${WORK}/loop-a SYMBOLIC)
file(CREATE_LINK loop-a ${WORK}/loop-b SYMBOLIC)
set(IMAGE_MADE TRUE)
include(${CMAKE_CURRENT_LIST_DIR}/runExample.cmake)
