# The engine's time limit for each run a script makes: LIMIT seconds (the release build's;
# 60 unless the script or its test says otherwise) times RUN_TIME_SCALE, which
# tests/run/CMakeLists.txt puts in the environment of every run test for its configuration.
if(NOT DEFINED LIMIT)
  set(LIMIT 60)
endif()
if(DEFINED ENV{RUN_TIME_SCALE})
  math(EXPR LIMIT "${LIMIT} * $ENV{RUN_TIME_SCALE}")
endif()
