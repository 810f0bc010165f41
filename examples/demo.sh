#!/bin/sh
# Applies the example package (drive A:) to the example installation tree
# (drive C:) in a fresh temporary copy, then shows what changed.
# Usage: sh examples/demo.sh PROGRAM
set -eu

if [ $# -ne 1 ]; then
    echo "usage: sh examples/demo.sh PROGRAM" >&2
    exit 2
fi
case $1 in
    /*) program=$1 ;;
    *) program=$(pwd)/$1 ;;
esac
if [ ! -x "$program" ]; then
    echo "demo.sh: $program is not an executable program" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
cp -R "$here/package" "$work/a"
cp -R "$here/target" "$work/c"
rm -f "$work/c/QAL/INSTALL/.keep"    # only there to keep the directory in git

echo "== ddpapply A:\\ C:\\ (messages follow)"
status=0
DDP_DRIVE_A="$work/a" DDP_DRIVE_C="$work/c" DDP_LOG=- "$program" 'A:\' 'C:\' || status=$?
echo "== exit status: $status"
echo "== files of drive C:"
(cd "$work/c" && find . -type f | sed 's|^\./||' | sort)
echo "== C:\\CONFIG.SYS"
tr -d '\r' < "$work/c/CONFIG.SYS"
exit "$status"
