#!/bin/sh
# Runs the command with its address space limited to ADDRESS_LIMIT_KB kilobytes when that is
# set (the engine's run), else as it is (the image's making).
if [ -n "${ADDRESS_LIMIT_KB:-}" ]; then ulimit -v "$ADDRESS_LIMIT_KB" || exit 1; fi
exec "$@"
