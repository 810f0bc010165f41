#!/bin/sh
# Shows ddpapply at work on the example installation tree: drive C: is a
# fresh copy of examples/target, and drive A: holds one diskette after the
# other, examples/adapters (network and SCSI adapters) and examples/sound
# (a sound card found by a presence check). After each run it shows what
# changed on C:.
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

# One diskette in drive A:, applied to the whole of drive C:.
apply() {
    rm -rf "$work/A" "$work/C-before"
    cp -R "$here/$1" "$work/A"
    cp -R "$work/C" "$work/C-before"
    echo
    echo "== ddpapply A:\\ C:\\    (A: is examples/$1; its messages follow)"
    status=0
    DDP_DRIVE_A="$work/A" DDP_DRIVE_C="$work/C" DDP_LOG=- "$program" 'A:\' 'C:\' 2>&1 || status=$?
    echo "== exit status: $status"
    echo "== files added to C:"
    (cd "$work" && find C-before -type f | sed 's|^C-before/||' | sort > before.list &&
        find C -type f | sed 's|^C/||' | sort | comm -13 before.list -)
    echo "== files of C: that changed (diff -ru C-before C)"
    # The tree's texts end their lines in CR LF; shown without the CR, and
    # without the time stamps.
    (cd "$work" && diff -ru C-before C | grep -v '^Only in ' |
        sed 's/^\(---\|+++\) \([^\t]*\)\t.*/\1 \2/' | tr -d '\r') || true
    [ "$status" -eq 0 ] || exit "$status"
}

echo "== drive C: before, from examples/target"
(cd "$work/C" && find . -type f | sed 's|^\./||' | sort)
apply adapters
apply sound
