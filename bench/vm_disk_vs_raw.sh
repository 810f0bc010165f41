#!/bin/sh
# Times PROGRAM installing a 64 MiB package (12 files of 4 MiB, 48 of
# 340 KiB) into partition 1 of a qcow2 disk, through qemu-nbd, against
# the same into the same disk in raw form, and against the way round it:
# qemu-img convert to raw, the raw run, and convert back to qcow2. Prints
# the three times and both ratios (goals: direct qcow2 at most 3 times
# the raw run, and faster than the round trip). Each side's best of REPS
# runs counts.
#
# usage: sh bench/vm_disk_vs_raw.sh PROGRAM   (REPS=n sets the repetitions)
set -eu

PROGRAM=${1:?usage: vm_disk_vs_raw.sh PROGRAM}
REPS=${REPS:-3}
case $PROGRAM in
/*) ;;
*) PROGRAM=$(pwd)/$PROGRAM ;;
esac
[ -x "$PROGRAM" ] || { echo "vm_disk_vs_raw.sh: $PROGRAM is not a program" >&2; exit 2; }
PATH=$PATH:/usr/sbin
for tool in mkfs.fat mmd mtype sfdisk qemu-img qemu-nbd; do
    command -v $tool >/dev/null 2>&1 ||
        { echo "vm_disk_vs_raw.sh: $tool is needed (mtools, dosfstools, fdisk, qemu-utils)" >&2; exit 2; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/ddp-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
mkdir "$WORK/pkg" "$WORK/none"

i=0
while [ $i -lt 60 ]; do
    if [ $i -lt 12 ]; then kib=4096; else kib=340; fi
    head -c $((kib * 1024)) /dev/urandom >"$WORK/pkg/F$i.SYS"
    echo "F$i.SYS \\DRIVERS\\F$i.SYS" >>"$WORK/files"
    i=$((i + 1))
done
{ echo ":FILES"; cat "$WORK/files"; } >"$WORK/pkg/BENCH.DDP"

# A 128 MiB disk, partition 1 a FAT16 volume of 120 MiB from sector 2048.
truncate -s 128M "$WORK/base.raw"
printf 'label: dos\nstart=2048, type=6\n' | sfdisk -q "$WORK/base.raw"
mkfs.fat -F 16 --offset=2048 "$WORK/base.raw" 122880 >/dev/null
mmd -i "$WORK/base.raw@@1048576" ::/QAL ::/QAL/INSTALL
qemu-img convert -f raw -O qcow2 "$WORK/base.raw" "$WORK/base.qcow2"

now_us() { echo $(($(date +%s%N) / 1000)); }

apply() {
    env -u TARGETDRIVE -u TARGETDRV -u DDP_LOG DDP_ROOT="$WORK/none" DDP_BOOT_DRIVE=C \
        DDP_DRIVE_A="$WORK/pkg" DDP_DRIVE_C="$1@1" "$PROGRAM" 'A:\' 'C:\' >/dev/null 2>&1 ||
        { echo "vm_disk_vs_raw.sh: ddpapply failed on $1" >&2; exit 1; }
}

run_raw() {
    cp "$WORK/base.raw" "$WORK/disk.raw"
    start=$(now_us)
    apply "$WORK/disk.raw"
    echo $(($(now_us) - start))
}

run_qcow2() {
    cp "$WORK/base.qcow2" "$WORK/disk.qcow2"
    start=$(now_us)
    apply "$WORK/disk.qcow2"
    echo $(($(now_us) - start))
}

run_round_trip() {
    cp "$WORK/base.qcow2" "$WORK/trip.qcow2"
    start=$(now_us)
    qemu-img convert -f qcow2 -O raw "$WORK/trip.qcow2" "$WORK/trip.raw"
    apply "$WORK/trip.raw"
    qemu-img convert -f raw -O qcow2 "$WORK/trip.raw" "$WORK/trip.qcow2"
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

raw=$(best run_raw)
qcow=$(best run_qcow2)
trip=$(best run_round_trip)
qemu-img check -q -f qcow2 "$WORK/disk.qcow2" ||
    { echo "vm_disk_vs_raw.sh: qemu-img check finds faults in the qcow2 disk" >&2; exit 1; }
qemu-img convert -f qcow2 -O raw "$WORK/disk.qcow2" "$WORK/check.raw"
for f in "$WORK"/pkg/F*.SYS; do
    mtype -i "$WORK/check.raw@@1048576" "::/DRIVERS/$(basename "$f")" | cmp -s - "$f" ||
        { echo "vm_disk_vs_raw.sh: $(basename "$f") differs in the qcow2 disk" >&2; exit 1; }
done
echo "vm_disk_vs_raw: 64 MiB in 60 files into partition 1 of a 128 MiB disk"
echo "vm_disk_vs_raw: raw ${raw} us, qcow2 through qemu-nbd ${qcow} us, convert + raw + convert back ${trip} us"
awk -v q="$qcow" -v r="$raw" -v t="$trip" 'BEGIN {
    printf "vm_disk_vs_raw: ratio qcow2/raw %.2f (goal <= 3.0)\n", q / r
    printf "vm_disk_vs_raw: ratio qcow2/round trip %.2f (goal < 1.0)\n", q / t }'
