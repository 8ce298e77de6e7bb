#!/bin/sh
# Runs the command with its standard output closed when CLOSE_OUTPUT is set (the engine's
# run), else as it is (the image's making).
if [ -n "${CLOSE_OUTPUT:-}" ]; then exec "$@" >&-; fi
exec "$@"
