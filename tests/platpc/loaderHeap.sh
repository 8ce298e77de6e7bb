#!/bin/sh
# Wine's start-up fault, and how the harness keeps out of it.
#
# This Wine has no preloader: its loader is mapped at 0x7d000000 and, with address
# randomisation, the system puts the loader's heap anywhere in the gigabyte above it. Where
# that heap covers 0x7ffe0000, the loader cannot map the shared user data page there and ends
# with status 1 before the program is loaded; the quiet debug setting hides its message,
# "err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018".
# Seen on a loaded machine: 3 of about 25,000 starts of a small program started 20 at a time,
# and one test (mkimage.exe or tessel.exe ending in a fraction of a second with no output) in
# about six runs of the suite; the heaps of running programs lay from 0x7fd96000 to 0xbb5db000.
# tools/wine-run turns randomisation off, and the heap then follows the loader.
#
# Starts the program (one that waits, as deskhold.exe) through wine-run, reads where its heap
# starts once the program is mapped, and fails unless that is within 16 MB of the loader.
# Usage: loaderHeap.sh wine-run program.exe
# Ends with 77 (skipped) where randomisation cannot be turned off: wine-run then runs Wine as it is.
setarch "$(uname -m)" -R true 2>/dev/null || { echo "the personality cannot be changed here"; exit 77; }
"$1" "$2" </dev/null >/dev/null 2>&1 &
pid=$!
name=$(basename "$2")
heap=""
for _ in $(seq 1 400); do
  if grep -q "$name" "/proc/$pid/maps" 2>/dev/null; then
    heap=$(grep -m1 "\[heap\]" "/proc/$pid/maps" | cut -d- -f1)
    break
  fi
  sleep 0.05
done
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
[ -n "$heap" ] || { echo "the program was not seen mapped"; exit 1; }
echo "heap at 0x$heap"
[ $((0x$heap)) -ge $((0x7d000000)) ] && [ $((0x$heap)) -lt $((0x7e000000)) ]
