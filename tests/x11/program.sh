# A run program against Xvfb through the real program: its standard output against a golden
# file and a status of 0.
#   program.sh TESSEL MKIMAGE KERNEL_DIR SOURCE NAME GOLDEN WORK
set -u
tessel=$1 mkimage=$2 kernel=$3 source=$4 name=$5 golden=$6 work=$7
. "$(dirname "$0")/xvfb.sh"
require_x11_tools
rm -rf "$work" && mkdir -p "$work"
"$mkimage" -o "$work/p.im" "$kernel"/*.som "$source" --args "$name" || exit 1
start_xvfb 24
cd "$work"
DISPLAY=$XVFB_DISPLAY timeout 60 "$tessel" p.im >out.txt 2>err.txt
status=$?
cat err.txt
[ $status -eq 0 ] || { echo "status $status"; cat out.txt; exit 1; }
diff -u "$golden" out.txt
