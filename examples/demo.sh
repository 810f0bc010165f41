#!/bin/sh
# Shows ddpapply at work on the example installation tree: drive C: is a
# fresh copy of examples/target, and drive A: holds one diskette after the
# other, examples/adapters (network and SCSI adapters) and examples/sound
# (a sound card found by a presence check). After each run the program
# itself shows what changed on C: (--diff).
# Usage: sh examples/demo.sh PROGRAM (a path, or a name on PATH)
set -eu

if [ $# -ne 1 ]; then
    echo "usage: sh examples/demo.sh PROGRAM" >&2
    exit 2
fi
# A bare name is looked up on PATH (an installed ddpapply), a path is taken
# from here.
case $1 in
    /*) program=$1 ;;
    */*) program=$(pwd)/$1 ;;
    *) program=$(command -v "$1" || echo "$1") ;;
esac
if [ ! -x "$program" ]; then
    echo "demo.sh: $program is not an executable program" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
cp -R "$here/target" "$work/C"
rm -f "$work/C/QAL/INSTALL/.keep"    # only there to keep the directory in git

# One diskette in drive A:, applied to the whole of drive C:. -v shows the
# messages on standard error as they come; --diff shows, after the run, what
# it changed: a unified diff for each text file, one line for anything else.
apply() {
    rm -rf "$work/A"
    cp -R "$here/$1" "$work/A"
    echo
    echo "== ddpapply -v --diff A:\\ C:\\    (A: is examples/$1)"
    status=0
    DDP_DRIVE_A="$work/A" DDP_DRIVE_C="$work/C" "$program" -v --diff 'A:\' 'C:\' 2>&1 || status=$?
    echo "== exit status: $status"
    [ "$status" -eq 0 ] || exit "$status"
}

echo "== drive C: before, from examples/target"
(cd "$work/C" && find . -type f | sed 's|^\./||' | sort)
apply adapters
apply sound
