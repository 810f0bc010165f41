#!/bin/sh
# Times PROGRAM installing packages of many or large files against
# `cp --preserve=timestamps` followed by `sync` of the copied files (the same
# durability: every file on disk before the run ends), in one run, and prints
# the ratios:
#   - one 1 GiB file, 64 x 16 MiB, 5,000 x 4 KiB (10 profiles of 500 files);
#   - the rerun of the 5,000 with every file already there, against the
#     fresh install (nothing to write: no copy, no flush);
#   - growth: t(5,000 files) / t(1,000 files) (5 when linear);
#   - system calls per installed file, and the rerun's copy_file_range and
#     fsync calls (strace -c -f, where strace is installed);
#   - 8,000 against 2,000 CONFIG.SYS statements in one profile (4 when linear).
# Each time is the shortest of REPS runs (default 3), warm caches, after a
# sync so that no earlier run's writeback is counted.
#
# usage: sh bench/files_vs_cp.sh PROGRAM   (REPS=n; BIG=0 skips the 1 GiB
# and 64 x 16 MiB cases where the disk is small)
set -eu

PROGRAM=${1:?usage: files_vs_cp.sh PROGRAM}
REPS=${REPS:-3}
BIG=${BIG:-1}
case $PROGRAM in
/*) ;;
*) PROGRAM=$(pwd)/$PROGRAM ;;
esac
[ -x "$PROGRAM" ] || { echo "files_vs_cp.sh: $PROGRAM is not a program" >&2; exit 2; }
case $(date +%N) in
*N*) echo "files_vs_cp.sh: date +%N is needed for the timing" >&2; exit 2 ;;
esac

WORK=$(mktemp -d "${TMPDIR:-/tmp}/ddp-files-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
trap 'exit 1' INT TERM
mkdir "$WORK/none"

now() { date +%s%N; }
ms() { awk -v t="$1" 'BEGIN { printf "%.1f", t / 1000000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# make_package NAME PROFILES FILES SIZE: $WORK/NAME/a holds PROFILES profiles
# of FILES files each, every file SIZE bytes of its own random bytes.
make_package() {
    dir=$WORK/$1/a
    mkdir -p "$dir"
    total=$(($2 * $3))
    head -c $((total * $4)) /dev/urandom >"$dir/all.bin"
    (cd "$dir" && split -b "$4" -a 5 -d --additional-suffix=.SYS all.bin F && rm all.bin)
    p=0
    while [ $p -lt "$2" ]; do
        awk -v p="$p" -v n="$3" 'BEGIN {
            printf ":TITLE\r\nBench %d\r\n:FILES\r\n", p
            for (i = 0; i < n; i++) printf "F%05d.SYS F%05d.SYS\r\n", p * n + i, p * n + i
        }' >"$dir/P$(printf %03d $p).DDP"
        p=$((p + 1))
    done
}

# fresh_target NAME: an empty target tree for the package NAME.
fresh_target() {
    rm -rf "$WORK/$1/c" "$WORK/$1/cp"
    mkdir -p "$WORK/$1/c/DRV" "$WORK/$1/cp"
    : >"$WORK/$1/c/CONFIG.SYS"
    sync
}

run_ddp() {
    env -u TARGETDRIVE -u TARGETDRV -u DDP_LOG -u DDP_LIBPATH -u DDP_CODEPAGE -u DDP_REPORT \
        DDP_ROOT="$WORK/none" DDP_BOOT_DRIVE=C DDP_DRIVE_A="$WORK/$1/a" DDP_DRIVE_C="$WORK/$1/c" \
        "$PROGRAM" 'A:\' 'C:\DRV' >/dev/null 2>&1
}

# ddp_once NAME [rerun]: one timed install, in nanoseconds.
ddp_once() {
    [ "${2:-}" = rerun ] || fresh_target "$1"
    sync
    start=$(now)
    status=0
    run_ddp "$1" || status=$?
    end=$(now)
    [ "$status" -eq 0 ] || { echo "files_vs_cp.sh: $1: ddpapply gave status $status" >&2; exit 1; }
    echo $((end - start))
}

# cp_once NAME [rerun]: cp of every file, then sync of the copies.
cp_once() {
    [ "${2:-}" = rerun ] || fresh_target "$1"
    sync
    start=$(now)
    (cd "$WORK/$1/a" && cp --preserve=timestamps -- F*.SYS "$WORK/$1/cp/" && cd "$WORK/$1/cp" && sync -- F*.SYS)
    end=$(now)
    echo $((end - start))
}

# best FUNCTION NAME [rerun]: the shortest of REPS runs.
best() {
    shortest=
    r=0
    while [ $r -lt "$REPS" ]; do
        t=$("$1" "$2" ${3:-})
        if [ -z "$shortest" ] || [ "$t" -lt "$shortest" ]; then shortest=$t; fi
        r=$((r + 1))
    done
    echo "$shortest"
}

check_copies() {
    n=$(find "$WORK/$1/c/DRV" -type f | wc -l)
    [ "$n" -eq "$2" ] || { echo "files_vs_cp.sh: $1: $n files installed, not $2" >&2; exit 1; }
}

# Taken in turns, so that a busy moment of the machine falls on both.
compare() {
    label=$1
    name=$2
    files=$3
    d=
    c=
    r=0
    while [ $r -lt "$REPS" ]; do
        t=$(ddp_once "$name")
        check_copies "$name" "$files"
        if [ -z "$d" ] || [ "$t" -lt "$d" ]; then d=$t; fi
        t=$(cp_once "$name")
        if [ -z "$c" ] || [ "$t" -lt "$c" ]; then c=$t; fi
        r=$((r + 1))
    done
    printf '%-22s ddpapply %9s ms   cp+sync %9s ms   ratio %s\n' "$label" "$(ms "$d")" "$(ms "$c")" "$(ratio "$d" "$c")"
    eval "T_$name=$d"
}

make_package many 10 500 4096
make_package thousand 2 500 4096
if [ "$BIG" = 1 ]; then
    make_package huge 1 1 $((1024 * 1024 * 1024))
    make_package large 1 64 $((16 * 1024 * 1024))
    compare "1 x 1 GiB" huge 1
    rm -rf "$WORK/huge"
    compare "64 x 16 MiB" large 64
    rm -rf "$WORK/large"
fi
compare "5,000 x 4 KiB" many 5000

# The rerun: the target holds every file with the same bytes and stamp.
fresh_target many
run_ddp many
r=$(best ddp_once many rerun)
printf '%-22s ddpapply %9s ms   fresh %9s ms   ratio %s\n' "rerun, all present" "$(ms "$r")" "$(ms "$T_many")" \
    "$(ratio "$r" "$T_many")"

# Growth: the two sizes in turns, each its shortest.
t1=
t5=
r=0
while [ $r -lt "$REPS" ]; do
    t=$(ddp_once thousand)
    if [ -z "$t1" ] || [ "$t" -lt "$t1" ]; then t1=$t; fi
    t=$(ddp_once many)
    if [ -z "$t5" ] || [ "$t" -lt "$t5" ]; then t5=$t; fi
    r=$((r + 1))
done
printf '%-22s t(5,000) %9s ms   t(1,000) %9s ms   ratio %s\n' "growth" "$(ms "$t5")" "$(ms "$t1")" \
    "$(ratio "$t5" "$t1")"

if command -v strace >/dev/null 2>&1; then
    # count_calls NAME OUT: the run under strace -c -f, its table in OUT.
    count_calls() {
        env -u TARGETDRIVE -u TARGETDRV -u DDP_LOG -u DDP_LIBPATH -u DDP_CODEPAGE -u DDP_REPORT \
            DDP_ROOT="$WORK/none" DDP_BOOT_DRIVE=C DDP_DRIVE_A="$WORK/$1/a" DDP_DRIVE_C="$WORK/$1/c" \
            strace -c -f -U calls,name -o "$2" "$PROGRAM" 'A:\' 'C:\DRV' >/dev/null 2>&1
    }
    calls_of() { awk -v what="$2" '$2 == what { print $1; found = 1 } END { if (!found) print 0 }' "$1"; }
    fresh_target many
    count_calls many "$WORK/fresh.strace"
    total=$(calls_of "$WORK/fresh.strace" total)
    printf '%-22s %s calls in all, %s per installed file\n' "system calls" "$total" "$(ratio "$total" 5000)"
    count_calls many "$WORK/rerun.strace"
    printf '%-22s copy_file_range %s   fsync %s   fdatasync %s   write %s\n' "rerun, all present" \
        "$(calls_of "$WORK/rerun.strace" copy_file_range)" "$(calls_of "$WORK/rerun.strace" fsync)" \
        "$(calls_of "$WORK/rerun.strace" fdatasync)" "$(calls_of "$WORK/rerun.strace" write)"
else
    echo "system calls: strace is not installed"
fi

# statements N: one profile of N :CONFIG statements, an empty CONFIG.SYS.
statements() {
    dir=$WORK/stmt-$1
    mkdir -p "$dir/a" "$dir/c"
    awk -v n="$1" 'BEGIN { printf ":CONFIG\r\n"; for (i = 1; i <= n; i++) printf "SET BENCH%d=%d\r\n", i, i }' \
        >"$dir/a/BENCH.DDP"
    shortest=
    r=0
    while [ $r -lt "$REPS" ]; do
        : >"$dir/c/CONFIG.SYS"
        start=$(now)
        env -u TARGETDRIVE -u TARGETDRV -u DDP_LOG -u DDP_LIBPATH -u DDP_CODEPAGE -u DDP_REPORT \
            DDP_ROOT="$WORK/none" DDP_BOOT_DRIVE=C DDP_DRIVE_A="$dir/a" DDP_DRIVE_C="$dir/c" \
            "$PROGRAM" 'A:\' 'C:\' >/dev/null 2>&1 || true
        end=$(now)
        lines=$(wc -l <"$dir/c/CONFIG.SYS")
        [ "$lines" -eq "$1" ] || { echo "files_vs_cp.sh: $1 statements gave $lines lines" >&2; exit 1; }
        t=$((end - start))
        if [ -z "$shortest" ] || [ "$t" -lt "$shortest" ]; then shortest=$t; fi
        r=$((r + 1))
    done
    echo "$shortest"
}
s2=$(statements 2000)
s8=$(statements 8000)
printf '%-22s t(8,000) %9s ms   t(2,000) %9s ms   ratio %s\n' "statements" "$(ms "$s8")" "$(ms "$s2")" \
    "$(ratio "$s8" "$s2")"
