#!/bin/sh
# Many small files, in one run, printing ratios (nothing is asserted):
#   - 5,000 and 50,000 x 4 KiB (10 profiles of 500, 40 of 1,250) against
#     `cp --preserve=timestamps` + one `sync -f` of the target (the same
#     bytes on disk at the end) and against cp + a `sync` of each file;
#   - growth t(50,000) / t(5,000) (10 when linear);
#   - the rerun with every file there against `rsync -a --checksum`;
#   - -n, --journal, --undo of that journal, --diff and -n --diff against
#     the run, at 5,000;
#   - system calls per installed file (strace -c -f), fresh and rerun;
#   - peak RSS of each, and of --undo, by /usr/bin/time, else python3's
#     getrusage; the features also at 50,000.
# Tools that are missing are named and their lines skipped. Each time is
# the shortest of REPS runs (default 3), the cases taken in turns, after a
# sync. The machine's load is printed before and after: on a shared machine
# the ratios move with it.
#
# usage: sh bench/many_files.sh PROGRAM   (REPS=n; LARGE=0 skips 50,000)
set -eu

PROGRAM=${1:?usage: many_files.sh PROGRAM}
REPS=${REPS:-3}
LARGE=${LARGE:-1}
case $PROGRAM in
/*) ;;
*) PROGRAM=$(pwd)/$PROGRAM ;;
esac
[ -x "$PROGRAM" ] || { echo "many_files.sh: $PROGRAM is not a program" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/ddp-many-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
trap 'exit 1' INT TERM
mkdir "$WORK/none"

now() { date +%s%N; }
ms() { awk -v t="$1" 'BEGIN { printf "%.1f", t / 1000000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
have() { command -v "$1" >/dev/null 2>&1; }
echo "load before: $(uptime)"

# make_package NAME PROFILES FILES: $WORK/NAME/a, each file 4 KiB of its own bytes.
make_package() {
    dir=$WORK/$1/a
    mkdir -p "$dir"
    head -c $(($2 * $3 * 4096)) /dev/urandom >"$dir/all.bin"
    (cd "$dir" && split -b 4096 -a 5 -d --additional-suffix=.SYS all.bin F && rm all.bin)
    p=0
    while [ $p -lt "$2" ]; do
        awk -v p="$p" -v n="$3" 'BEGIN {
            printf ":TITLE\r\nBench %d\r\n:FILES\r\n", p
            for (i = 0; i < n; i++) printf "F%05d.SYS F%05d.SYS\r\n", p * n + i, p * n + i
        }' >"$dir/P$(printf %03d $p).DDP"
        p=$((p + 1))
    done
}

fresh() {
    rm -rf "$WORK/$1/c" "$WORK/$1/cp" "$WORK/$1/j"
    mkdir -p "$WORK/$1/c/DRV" "$WORK/$1/cp"
    : >"$WORK/$1/c/CONFIG.SYS"
    sync
}

# ddp NAME [WRAPPER...] -- [OPTION...]: the program on NAME's trees.
ddp() {
    name=$1
    shift
    wrapper=
    while [ "$1" != -- ]; do wrapper="$wrapper $1"; shift; done
    shift
    env -u TARGETDRIVE -u TARGETDRV -u DDP_LOG -u DDP_LIBPATH -u DDP_CODEPAGE -u DDP_REPORT -u DDP_JOURNAL \
        DDP_ROOT="$WORK/none" DDP_BOOT_DRIVE=C DDP_DRIVE_A="$WORK/$name/a" DDP_DRIVE_C="$WORK/$name/c" \
        $wrapper "$PROGRAM" "$@" >/dev/null 2>&1
}

# timed COMMAND...: nanoseconds, after a sync.
timed() {
    sync
    start=$(now)
    "$@" || { echo "many_files.sh: failed: $*" >&2; exit 1; }
    echo $(($(now) - start))
}

run_fresh() { fresh "$1"; timed ddp "$@"; }
cp_sync_fs() { (cd "$WORK/$1/a" && cp --preserve=timestamps -- F*.SYS "$WORK/$1/cp/" && sync -f "$WORK/$1/cp"); }
cp_sync_each() { (cd "$WORK/$1/a" && cp --preserve=timestamps -- F*.SYS "$WORK/$1/cp/" && cd "$WORK/$1/cp" && sync -- F*.SYS); }
cp_fresh() { fresh "$1"; timed "$2" "$1"; }

# min VAR VALUE: VAR keeps the smaller.
min() { [ -n "$2" ] || exit 1; eval "cur=\${$1:-}"; if [ -z "$cur" ] || [ "$2" -lt "$cur" ]; then eval "$1=$2"; fi; }

# Fresh installs against both kinds of cp, in turns.
install_case() {
    name=$1
    files=$2
    d= f= e=
    r=0
    while [ $r -lt "$REPS" ]; do
        min d "$(run_fresh "$name" -- 'A:\' 'C:\DRV')"
        n=$(find "$WORK/$name/c/DRV" -type f | wc -l)
        [ "$n" -eq "$files" ] || { echo "many_files.sh: $n files installed, not $files" >&2; exit 1; }
        min f "$(cp_fresh "$name" cp_sync_fs)"
        min e "$(cp_fresh "$name" cp_sync_each)"
        r=$((r + 1))
    done
    printf '%-24s ddpapply %9s ms   cp+sync -f %9s ms   ratio %s\n' "$files x 4 KiB" "$(ms "$d")" "$(ms "$f")" \
        "$(ratio "$d" "$f")"
    printf '%-24s ddpapply %9s ms   cp+sync each %7s ms   ratio %s\n' "" "$(ms "$d")" "$(ms "$e")" "$(ratio "$d" "$e")"
    eval "T_$name=$d"
}

# The rerun: every file there with its bytes and stamp.
rerun_case() {
    name=$1
    fresh "$name"
    ddp "$name" -- 'A:\' 'C:\DRV'
    if ! have rsync; then
        echo "rerun, all present       skipped: rsync not installed"
        return
    fi
    rsync -a "$WORK/$name/a/" "$WORK/$name/cp/"
    d= s=
    r=0
    while [ $r -lt "$REPS" ]; do
        min d "$(timed ddp "$name" -- 'A:\' 'C:\DRV')"
        min s "$(timed rsync -a --checksum "$WORK/$name/a/" "$WORK/$name/cp/")"
        r=$((r + 1))
    done
    printf '%-24s ddpapply %9s ms   rsync -a --checksum %s ms   ratio %s\n' "rerun, all present" "$(ms "$d")" \
        "$(ms "$s")" "$(ratio "$d" "$s")"
}

# rss NAME OPTION...: the peak RSS of one run on NAME's trees as they are, in KiB.
rss() {
    name=$1
    shift
    if [ -x /usr/bin/time ]; then
        ddp "$name" /usr/bin/time -o "$WORK/rss" -f %M -- "$@" || true
        cat "$WORK/rss"
    elif [ -x /usr/bin/python3 ]; then
        env -u TARGETDRIVE -u TARGETDRV -u DDP_LOG -u DDP_REPORT -u DDP_JOURNAL DDP_ROOT="$WORK/none" \
            DDP_BOOT_DRIVE=C DDP_DRIVE_A="$WORK/$name/a" DDP_DRIVE_C="$WORK/$name/c" /usr/bin/python3 -c '
import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$PROGRAM" "$@"
    else
        echo "?"
    fi
}

# peak NAME OPTION...: the same, of a fresh run.
peak() {
    fresh "$1"
    rss "$@"
}

# peak_undo NAME: the same, of the undo of a fresh journalled run.
peak_undo() {
    fresh "$1"
    ddp "$1" -- --journal "$WORK/$1/j" 'A:\' 'C:\DRV'
    rss "$1" --undo "$WORK/$1/j"
}

make_package many 10 500
install_case many 5000
if [ "$LARGE" = 1 ]; then
    make_package large 40 1250
    install_case large 50000
    printf '%-24s t(50,000) %8s ms   t(5,000) %9s ms   ratio %s (10 when linear)\n' "growth" "$(ms "$T_large")" \
        "$(ms "$T_many")" "$(ratio "$T_large" "$T_many")"
fi
rerun_case many
[ "$LARGE" = 1 ] && rerun_case large

# The features against the run, at 5,000 files, in turns.
t_run= t_n= t_j= t_u= t_d= t_nd=
r=0
while [ $r -lt "$REPS" ]; do
    min t_run "$(run_fresh many -- 'A:\' 'C:\DRV')"
    min t_n "$(run_fresh many -- -n 'A:\' 'C:\DRV')"
    min t_j "$(run_fresh many -- --journal "$WORK/many/j" 'A:\' 'C:\DRV')"
    min t_u "$(timed ddp many -- --undo "$WORK/many/j")"
    min t_d "$(run_fresh many -- --diff 'A:\' 'C:\DRV')"
    min t_nd "$(run_fresh many -- -n --diff 'A:\' 'C:\DRV')"
    r=$((r + 1))
done
for f in "-n:$t_n" "--journal:$t_j" "--undo:$t_u" "--diff:$t_d" "-n --diff:$t_nd"; do
    printf '%-24s %9s ms   the run %9s ms   ratio %s\n' "${f%%:*}" "$(ms "${f#*:}")" "$(ms "$t_run")" \
        "$(ratio "${f#*:}" "$t_run")"
done

if have strace; then
    # calls NAME OPTION...: system calls of one run per installed file.
    calls() {
        name=$1
        files=$2
        shift 2
        ddp "$name" strace -c -f -U calls,name -o "$WORK/strace.txt" -- "$@" || true
        awk -v n="$files" '$2 == "total" { printf "%.1f", $1 / n }' "$WORK/strace.txt"
    }
    fresh many
    fresh_calls=$(calls many 5000 'A:\' 'C:\DRV')
    rerun_calls=$(calls many 5000 'A:\' 'C:\DRV')
    echo "system calls per file    fresh $fresh_calls   rerun $rerun_calls   (5,000 files, strace -c -f)"
else
    echo "system calls per file    skipped: strace not installed"
fi

rss_line="peak RSS (KiB)           run $(peak many 'A:\' 'C:\DRV')"
[ "$LARGE" = 1 ] && rss_line="$rss_line   run at 50,000 $(peak large 'A:\' 'C:\DRV')"
rss_line="$rss_line   -n $(peak many -n 'A:\' 'C:\DRV')   --journal $(peak many --journal "$WORK/many/j" 'A:\' 'C:\DRV')"
rss_line="$rss_line   --diff $(peak many --diff 'A:\' 'C:\DRV')   -n --diff $(peak many -n --diff 'A:\' 'C:\DRV')"
rss_line="$rss_line   --undo $(peak_undo many)"
[ "$LARGE" = 1 ] && rss_line="$rss_line   --undo at 50,000 $(peak_undo large)"
echo "$rss_line"
if [ "$LARGE" = 1 ]; then
    echo "peak RSS at 50,000 (KiB) -n $(peak large -n 'A:\' 'C:\DRV')   --journal $(peak large --journal "$WORK/large/j" 'A:\' 'C:\DRV')   --diff $(peak large --diff 'A:\' 'C:\DRV')   -n --diff $(peak large -n --diff 'A:\' 'C:\DRV')"
fi
echo "load after: $(uptime)"
