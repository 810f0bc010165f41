#!/bin/sh
# Times PROGRAM installing into FAT images against mtools doing the same:
#   - 64 MiB in 60 files (12 of 4 MiB, 48 of 340 KiB) into a FAT16 image,
#     against mcopy -m into a copy of the same image (goal: at most 1.0);
#     the fragments of the written files, as mshowfat shows their clusters;
#   - many small files (MANY, default "5000 20000" x 4 KiB, 500 to a
#     directory, one profile per directory) into FAT16 and FAT32 images,
#     against `mcopy -s -m` of the tree + `sync -f` (goal: at most 1.5),
#     and the growth from the first count to the last (4 when linear);
#   - ONE_DIR (default "1000 5000") x 4 KiB files into one directory,
#     against mcopy + `sync -f` (goal: at most 2), the growth, and the
#     directory's fragments against mcopy's;
#   - pread64/pwrite64 per installed file, from strace -c -f, when strace
#     is there.
# Each side's best of REPS runs counts, the sides taken in turns. The
# machine's load is printed before and after: on a shared machine the
# ratios move with it. Nothing is asserted but that the bytes arrived.
#
# usage: sh bench/fat_vs_mcopy.sh PROGRAM   (REPS=n; MANY="..." and
#        ONE_DIR="..." set the counts, empty to skip; BIG=0 skips 64 MiB)
set -eu

PROGRAM=${1:?usage: fat_vs_mcopy.sh PROGRAM}
REPS=${REPS:-3}
MANY=${MANY-5000 20000}
ONE_DIR=${ONE_DIR-1000 5000}
BIG=${BIG:-1}
case $PROGRAM in
/*) ;;
*) PROGRAM=$(pwd)/$PROGRAM ;;
esac
[ -x "$PROGRAM" ] || { echo "fat_vs_mcopy.sh: $PROGRAM is not a program" >&2; exit 2; }
for tool in mkfs.fat mcopy mmd mshowfat mtype; do
    command -v $tool >/dev/null 2>&1 || [ -x /usr/sbin/$tool ] ||
        { echo "fat_vs_mcopy.sh: $tool is needed (mtools, dosfstools)" >&2; exit 2; }
done
PATH=$PATH:/usr/sbin

WORK=$(mktemp -d "${TMPDIR:-/tmp}/ddp-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
trap 'exit 1' INT TERM
mkdir "$WORK/none"
echo "fat_vs_mcopy: load before: $(uptime)"

now_us() { echo $(($(date +%s%N) / 1000)); }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v t="$1" 'BEGIN { printf "%.1f", t / 1000 }'; }
# min VAR VALUE: VAR keeps the smaller.
min() { eval "cur=\${$1:-}"; if [ -z "$cur" ] || [ "$2" -lt "$cur" ]; then eval "$1=$2"; fi; }

# ddp PKG IMAGE TARGET [WRAPPER...]: the program from PKG into IMAGE.
ddp() {
    pkg=$1 img=$2 target=$3
    shift 3
    env -u TARGETDRIVE -u TARGETDRV -u DDP_LOG -u DDP_LIBPATH -u DDP_CODEPAGE -u DDP_REPORT -u DDP_JOURNAL \
        DDP_ROOT="$WORK/none" DDP_BOOT_DRIVE=C DDP_DRIVE_A="$pkg" DDP_DRIVE_C="$img" \
        "$@" "$PROGRAM" 'A:\' "$target" >/dev/null 2>&1 ||
        { echo "fat_vs_mcopy.sh: ddpapply failed ($pkg into $img)" >&2; exit 1; }
}

# timed COMMAND...: microseconds.
timed() {
    start=$(now_us)
    "$@"
    echo $(($(now_us) - start))
}

# --- 64 MiB in 60 files ---
big_case() {
    mkdir "$WORK/pkg"
    i=0
    while [ $i -lt 60 ]; do
        if [ $i -lt 12 ]; then kib=4096; else kib=340; fi
        head -c $((kib * 1024)) /dev/urandom >"$WORK/pkg/F$i.SYS"
        echo "F$i.SYS \\DRIVERS\\F$i.SYS" >>"$WORK/files"
        i=$((i + 1))
    done
    { echo ":FILES"; cat "$WORK/files"; } >"$WORK/pkg/BENCH.DDP"
    mkfs.fat -C -F 16 "$WORK/base.img" 131072 >/dev/null
    mmd -i "$WORK/base.img" ::/QAL ::/QAL/INSTALL
    d= m=
    r=0
    while [ $r -lt "$REPS" ]; do
        cp "$WORK/base.img" "$WORK/ddp.img"
        min d "$(timed ddp "$WORK/pkg" "$WORK/ddp.img" 'C:\')"
        cp "$WORK/base.img" "$WORK/mcopy.img"
        min m "$(timed big_mcopy)"
        r=$((r + 1))
    done
    for f in "$WORK"/pkg/F*.SYS; do
        mtype -i "$WORK/ddp.img" "::/DRIVERS/$(basename "$f")" | cmp -s - "$f" ||
            { echo "fat_vs_mcopy.sh: $(basename "$f") differs in the image" >&2; exit 1; }
    done
    echo "fat_vs_mcopy: 64 MiB in 60 files into a FAT16 image"
    echo "fat_vs_mcopy: ddpapply ${d} us, mcopy ${m} us"
    echo "fat_vs_mcopy: ratio ddpapply/mcopy $(ratio "$d" "$m") (goal <= 1.0)"
    echo "fat_vs_mcopy: fragments of the 60 files: ddpapply $(big_fragments "$WORK/ddp.img"), mcopy $(big_fragments "$WORK/mcopy.img") (60 is none)"
    rm -rf "$WORK/pkg" "$WORK/files" "$WORK"/*.img
}

big_mcopy() {
    mmd -i "$WORK/mcopy.img" ::/DRIVERS
    mcopy -m -i "$WORK/mcopy.img" "$WORK"/pkg/F*.SYS ::/DRIVERS/
}

# big_fragments IMAGE: the runs of clusters of every written file, summed.
big_fragments() {
    total=0
    for f in "$WORK"/pkg/F*.SYS; do
        n=$(mshowfat -i "$1" "::/DRIVERS/$(basename "$f")" | grep -o '<[0-9-]*>' | wc -l)
        total=$((total + n))
    done
    echo $total
}

# --- many small files ---
# make_tree DIR FILES PER: DIR/DNNN/FNNNNN.SYS, 4 KiB each of their own
# bytes, PER to a directory, and one profile per directory at DIR's top.
make_tree() {
    dir=$1 files=$2 per=$3
    mkdir -p "$dir"
    head -c $((files * 4096)) /dev/urandom >"$dir/all.bin"
    (cd "$dir" && split -b 4096 -a 5 -d --additional-suffix=.SYS all.bin F && rm all.bin)
    d=0
    while [ $((d * per)) -lt "$files" ]; do
        sub=$(printf 'D%03d' $d)
        mkdir "$dir/$sub"
        awk -v d="$d" -v per="$per" -v n="$files" -v dname="$sub" 'BEGIN {
            printf ":TITLE\r\nBench %d\r\n:FILES\r\n", d
            for (i = d * per; i < (d + 1) * per && i < n; i++) printf "%s\\F%05d.SYS %s\\F%05d.SYS\r\n", dname, i, dname, i
        }' >"$dir/P$(printf %03d $d).DDP"
        i=$((d * per))
        while [ $i -lt $(((d + 1) * per)) ] && [ $i -lt "$files" ]; do
            mv "$dir/$(printf 'F%05d.SYS' $i)" "$dir/$sub/"
            i=$((i + 1))
        done
        d=$((d + 1))
    done
}

# blank_image FILE FATBITS FILES: an empty image with room for the files.
blank_image() {
    kib=$(($3 * 8 + 65536))
    mkfs.fat -C -F "$2" "$1" "$kib" >/dev/null
}

mcopy_tree() {
    mcopy -s -m -i "$1" "$2"/D* ::/DRV/
    sync -f "$1"
}

# calls PKG IMAGE FILES: pread64, pwrite64 and all calls per file, from strace -c -f.
calls() {
    env -u TARGETDRIVE -u TARGETDRV -u DDP_LOG DDP_ROOT="$WORK/none" DDP_BOOT_DRIVE=C \
        DDP_DRIVE_A="$1" DDP_DRIVE_C="$2" strace -f -c -o "$WORK/strace.txt" "$PROGRAM" 'A:\' 'C:\DRV' \
        >/dev/null 2>&1 || return 0
    awk -v n="$3" '$NF == "pread64" || $NF == "pwrite64" { printf " %s %.1f", $NF, $4 / n }
        $NF == "total" { printf " all %.1f", $4 / n }' "$WORK/strace.txt"
}

# many_case FATBITS PER COUNTS...: each count into a fresh image against mcopy.
many_case() {
    bits=$1 per=$2
    shift 2
    first= last= firstn= lastn=
    for n in "$@"; do
        pkg=$WORK/tree$n.$per
        [ -d "$pkg" ] || make_tree "$pkg" "$n" "$per"
        blank_image "$WORK/base.img" "$bits" "$n"
        mmd -i "$WORK/base.img" ::/DRV
        d= m=
        r=0
        while [ $r -lt "$REPS" ]; do
            cp "$WORK/base.img" "$WORK/ddp.img"
            sync
            min d "$(timed ddp "$pkg" "$WORK/ddp.img" 'C:\DRV')"
            cp "$WORK/base.img" "$WORK/mcopy.img"
            sync
            min m "$(timed mcopy_tree "$WORK/mcopy.img" "$pkg")"
            r=$((r + 1))
        done
        got=$(mdir -/ -b -i "$WORK/ddp.img" ::/DRV | grep -c '\.SYS$' || true)
        [ "$got" -eq "$n" ] || { echo "fat_vs_mcopy.sh: $got files in the image, not $n" >&2; exit 1; }
        fsck.fat -n "$WORK/ddp.img" >/dev/null 2>&1 || { echo "fat_vs_mcopy.sh: fsck.fat -n finds faults" >&2; exit 1; }
        label="$n x 4 KiB, $per a dir, FAT$bits"
        printf 'fat_vs_mcopy: %-34s ddpapply %9s ms  mcopy+sync -f %9s ms  ratio %s\n' "$label" "$(ms "$d")" \
            "$(ms "$m")" "$(ratio "$d" "$m")"
        if [ "$per" -ge "$n" ]; then
            echo "fat_vs_mcopy:   fragments of the directory: ddpapply $(dir_fragments "$WORK/ddp.img"), mcopy $(dir_fragments "$WORK/mcopy.img")"
        fi
        if command -v strace >/dev/null 2>&1; then
            cp "$WORK/base.img" "$WORK/ddp.img"
            echo "fat_vs_mcopy:   calls per file:$(calls "$pkg" "$WORK/ddp.img" "$n")"
        fi
        [ -n "$first" ] || { first=$d; firstn=$n; }
        last=$d lastn=$n
        rm -f "$WORK"/*.img
    done
    if [ "$lastn" != "$firstn" ]; then
        echo "fat_vs_mcopy:   growth FAT$bits t($lastn)/t($firstn) $(ratio "$last" "$first") ($(ratio "$lastn" "$firstn") when linear)"
    fi
}

# dir_fragments IMAGE: the runs of clusters of the directory D000.
dir_fragments() { mshowfat -i "$1" ::/DRV/D000 | grep -o '<[0-9-]*>' | wc -l; }

[ "$BIG" = 0 ] || big_case
if [ -n "$MANY" ]; then
    # shellcheck disable=SC2086
    many_case 16 500 $MANY
    # shellcheck disable=SC2086
    many_case 32 500 $MANY
fi
if [ -n "$ONE_DIR" ]; then
    # shellcheck disable=SC2086
    many_case 16 1000000 $ONE_DIR
fi
echo "fat_vs_mcopy: load after: $(uptime)"
