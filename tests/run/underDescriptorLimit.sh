#!/bin/sh
# Runs the command with at most DESCRIPTOR_LIMIT open descriptors (the soft and the hard
# limit) when that is set (the engine's run), else as it is (the image's making).
if [ -n "${DESCRIPTOR_LIMIT:-}" ]; then ulimit -n "$DESCRIPTOR_LIMIT" || exit 1; fi
exec "$@"
