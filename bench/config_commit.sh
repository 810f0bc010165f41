#!/bin/sh
# Times PROGRAM committing N statements of a package's :CONFIG section to a
# CONFIG.SYS of M lines, none of which holds them, for two sizes four times
# apart in both N and M. Work linear in N + M gives a ratio near 4; testing
# every statement against every line would give near 16.
#
# Each size also runs against an empty CONFIG.SYS, for comparison: that run
# holds everything but the comparison with existing lines (start-up, the
# reading of the profile, the statement list, the writing of the N lines).
#
# usage: sh bench/config_commit.sh PROGRAM   (REPS=n sets the repetitions)
set -eu

PROGRAM=${1:?usage: config_commit.sh PROGRAM}
REPS=${REPS:-11}
case $PROGRAM in
/*) ;;
*) PROGRAM=$(pwd)/$PROGRAM ;;
esac
[ -x "$PROGRAM" ] || { echo "config_commit.sh: $PROGRAM is not a program" >&2; exit 2; }
case $(date +%N) in
*N*) echo "config_commit.sh: date +%N is needed for the timing" >&2; exit 2 ;;
esac

WORK=$(mktemp -d "${TMPDIR:-/tmp}/ddp-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
mkdir "$WORK/none"

# make_case DIR N M: drive A: with the package, a CONFIG.SYS template of M lines.
make_case() {
    mkdir -p "$1/a" "$1/c"
    awk -v n="$2" 'BEGIN { printf ":CONFIG\r\n"; for (i = 1; i <= n; i++) printf "SET BENCH%d=%d\r\n", i, i }' \
        >"$1/a/BENCH.DDP"
    awk -v m="$3" 'BEGIN { for (i = 1; i <= m; i++) printf "SET OTHER%d=%d /X\r\n", i, i }' \
        >"$1/CONFIG.TPL"
}

# run_once DIR EXPECTED_LINES: prints the run's time in microseconds.
run_once() {
    cp "$1/CONFIG.TPL" "$1/c/CONFIG.SYS"
    start=$(date +%s%N)
    status=0
    env -u TARGETDRIVE -u TARGETDRV -u DDP_LOG -u DDP_LIBPATH -u DDP_CODEPAGE \
        DDP_ROOT="$WORK/none" DDP_BOOT_DRIVE=C DDP_DRIVE_A="$1/a" DDP_DRIVE_C="$1/c" \
        "$PROGRAM" 'A:\' 'C:\' >/dev/null 2>&1 || status=$?
    end=$(date +%s%N)
    lines=$(wc -l <"$1/c/CONFIG.SYS")
    if [ "$status" -ne 0 ] || [ "$lines" -ne "$2" ]; then
        echo "config_commit.sh: run in $1 gave status $status and $lines lines, not 0 and $2" >&2
        exit 1
    fi
    echo $(((end - start) / 1000))
}

# best DIR EXPECTED_LINES: the shortest of REPS runs, in microseconds.
best() {
    shortest=
    r=0
    while [ $r -lt "$REPS" ]; do
        t=$(run_once "$1" "$2")
        if [ -z "$shortest" ] || [ "$t" -lt "$shortest" ]; then shortest=$t; fi
        r=$((r + 1))
    done
    echo "$shortest"
}

report=
for size in "500 2000" "2000 8000"; do
    set -- $size
    make_case "$WORK/full-$1" "$1" "$2"
    make_case "$WORK/base-$1" "$1" 0
    full=$(best "$WORK/full-$1" $(($1 + $2)))
    base=$(best "$WORK/base-$1" "$1")
    printf '%5d statements, %5d lines: %8.2f ms  (with an empty CONFIG.SYS %8.2f ms)\n' \
        "$1" "$2" "$(echo "$full" | awk '{ print $1 / 1000 }')" \
        "$(echo "$base" | awk '{ print $1 / 1000 }')"
    report="$report $full"
done

echo "$report" | awk '{ printf "ratio of the times: %.2f (near 4 when linear, 16 when quadratic)\n", $2 / $1 }'
