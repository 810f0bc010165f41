#!/bin/sh
# Times PROGRAM installing a 64 MiB package (12 files of 4 MiB, 48 of
# 340 KiB) from a directory into a FAT16 image, against mcopy putting the
# same files into a copy of the same image. Prints both times, the ratio
# (goal: at most 1.0) and the fragments of the written files, as mshowfat
# shows their clusters. Each side's best of REPS runs counts.
#
# usage: sh bench/fat_vs_mcopy.sh PROGRAM   (REPS=n sets the repetitions)
set -eu

PROGRAM=${1:?usage: fat_vs_mcopy.sh PROGRAM}
REPS=${REPS:-3}
case $PROGRAM in
/*) ;;
*) PROGRAM=$(pwd)/$PROGRAM ;;
esac
[ -x "$PROGRAM" ] || { echo "fat_vs_mcopy.sh: $PROGRAM is not a program" >&2; exit 2; }
for tool in mkfs.fat mcopy mmd mshowfat; do
    command -v $tool >/dev/null 2>&1 || [ -x /usr/sbin/$tool ] ||
        { echo "fat_vs_mcopy.sh: $tool is needed (mtools, dosfstools)" >&2; exit 2; }
done
PATH=$PATH:/usr/sbin

WORK=$(mktemp -d "${TMPDIR:-/tmp}/ddp-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
mkdir "$WORK/pkg" "$WORK/none"

# The package: 64 MiB of files that do not compress to nothing.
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

now_us() { echo $(($(date +%s%N) / 1000)); }

run_ddpapply() {
    cp "$WORK/base.img" "$WORK/ddp.img"
    start=$(now_us)
    env -u TARGETDRIVE -u TARGETDRV -u DDP_LOG DDP_ROOT="$WORK/none" DDP_BOOT_DRIVE=C \
        DDP_DRIVE_A="$WORK/pkg" DDP_DRIVE_C="$WORK/ddp.img" "$PROGRAM" 'A:\' 'C:\' >/dev/null 2>&1 ||
        { echo "fat_vs_mcopy.sh: ddpapply failed" >&2; exit 1; }
    echo $(($(now_us) - start))
}

run_mcopy() {
    cp "$WORK/base.img" "$WORK/mcopy.img"
    start=$(now_us)
    mmd -i "$WORK/mcopy.img" ::/DRIVERS
    mcopy -m -i "$WORK/mcopy.img" "$WORK"/pkg/F*.SYS ::/DRIVERS/
    echo $(($(now_us) - start))
}

best() {
    shortest=
    r=0
    while [ $r -lt "$REPS" ]; do
        t=$($1)
        if [ -z "$shortest" ] || [ "$t" -lt "$shortest" ]; then shortest=$t; fi
        r=$((r + 1))
    done
    echo "$shortest"
}

# fragments IMAGE: the runs of clusters of every written file, summed.
fragments() {
    total=0
    for f in "$WORK"/pkg/F*.SYS; do
        n=$(mshowfat -i "$1" "::/DRIVERS/$(basename "$f")" | grep -o '<[0-9-]*>' | wc -l)
        total=$((total + n))
    done
    echo $total
}

ddp=$(best run_ddpapply)
mc=$(best run_mcopy)
for f in "$WORK"/pkg/F*.SYS; do
    mtype -i "$WORK/ddp.img" "::/DRIVERS/$(basename "$f")" | cmp -s - "$f" ||
        { echo "fat_vs_mcopy.sh: $(basename "$f") differs in the image" >&2; exit 1; }
done
echo "fat_vs_mcopy: 64 MiB in 60 files into a FAT16 image"
echo "fat_vs_mcopy: ddpapply ${ddp} us, mcopy ${mc} us"
awk -v a="$ddp" -v b="$mc" 'BEGIN { printf "fat_vs_mcopy: ratio ddpapply/mcopy %.2f (goal <= 1.0)\n", a / b }'
echo "fat_vs_mcopy: fragments of the 60 files: ddpapply $(fragments "$WORK/ddp.img"), mcopy $(fragments "$WORK/mcopy.img") (60 is none)"
