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

# Many small files into an image, against `mcopy -s -m` + `sync -f` of the
# image (the same bytes on the disk at the end): 5,000 and 20,000 x 4 KiB
# into FAT16 and FAT32 (one directory per profile of 500), 5,000 into one
# directory, and the fragments of the directories each leaves. LARGE=0
# skips the 20,000.
# many_case LABEL FAT FILES DIRS: DIRS directories of FILES / DIRS files
# (one directory for all when DIRS is 1, ten profiles of 500 then).
many_case() {
    label=$1 fat=$2 files=$3 dirs=$4
    m=$WORK/many
    rm -rf "$m"
    mkdir -p "$m/pkg" "$m/none"
    head -c $((files * 4096)) /dev/urandom >"$m/all.bin"
    (cd "$m" && split -b 4096 -a 5 -d --additional-suffix=.SYS all.bin F && rm all.bin)
    per=$((files / dirs))
    profiles=$((dirs == 1 ? files / 500 : dirs))
    i=0
    while [ $i -lt "$dirs" ]; do mkdir "$m/pkg/D$i"; i=$((i + 1)); done
    # Each file to its directory, each profile its 500 (or its directory's) files.
    (cd "$m" && ls F*.SYS) | awk -v per="$per" -v prof="$profiles" -v files="$files" -v m="$m" '{
        d = int((NR - 1) / per); p = int((NR - 1) / (files / prof))
        printf "mv %s/%s %s/pkg/D%d/\n", m, $1, m, d
        printf "P%d D%d\\%s DRV\\D%d\\%s\r\n", p, d, $1, d, $1 >> (m "/lines")
    }' | sh
    p=0
    while [ $p -lt "$profiles" ]; do
        { printf ':FILES\r\n'; grep "^P$p " "$m/lines" | cut -d' ' -f2-; } >"$m/pkg/B$(printf %03d $p).DDP"
        p=$((p + 1))
    done
    if [ "$fat" = 32 ]; then
        mkfs.fat -C -F 32 -s 8 "$m/base.img" 524288 >/dev/null
    else
        mkfs.fat -C -F 16 -s 8 "$m/base.img" 262144 >/dev/null
    fi
    mmd -i "$m/base.img" ::/QAL ::/QAL/INSTALL
    d= c=
    r=0
    while [ $r -lt "$REPS" ]; do
        cp "$m/base.img" "$m/ddp.img"
        sync
        start=$(now_us)
        env -u TARGETDRIVE -u TARGETDRV -u DDP_LOG DDP_ROOT="$m/none" DDP_BOOT_DRIVE=C DDP_DRIVE_A="$m/pkg" \
            DDP_DRIVE_C="$m/ddp.img" "$PROGRAM" 'A:\' 'C:\' >/dev/null 2>&1 ||
            { echo "fat_vs_mcopy.sh: ddpapply failed ($label)" >&2; exit 1; }
        t=$(($(now_us) - start))
        if [ -z "$d" ] || [ "$t" -lt "$d" ]; then d=$t; fi
        cp "$m/base.img" "$m/mcopy.img"
        sync
        start=$(now_us)
        mmd -i "$m/mcopy.img" ::/DRV
        mcopy -s -m -i "$m/mcopy.img" "$m"/pkg/D* ::/DRV/
        sync -f "$m/mcopy.img"
        t=$(($(now_us) - start))
        if [ -z "$c" ] || [ "$t" -lt "$c" ]; then c=$t; fi
        r=$((r + 1))
    done
    n=$(mdir -/ -b -i "$m/ddp.img" ::/DRV | grep -c '\.SYS$' || true)
    [ "$n" -eq "$files" ] || { echo "fat_vs_mcopy.sh: $label: $n files in the image, not $files" >&2; exit 1; }
    # dir_fragments IMAGE: the runs of clusters of every directory written.
    dir_fragments() {
        total=0
        i=0
        while [ $i -lt "$dirs" ]; do
            k=$(mshowfat -i "$1" "::/DRV/D$i" | grep -o '<[0-9-]*>' | wc -l)
            total=$((total + k))
            i=$((i + 1))
        done
        echo $total
    }
    printf 'fat_vs_mcopy: %-30s ddpapply %8s us   mcopy -s -m + sync -f %8s us   ratio %s   directory fragments %s (mcopy %s)\n' \
        "$label" "$d" "$c" "$(awk -v a="$d" -v b="$c" 'BEGIN { printf "%.2f", a / b }')" \
        "$(dir_fragments "$m/ddp.img")" "$(dir_fragments "$m/mcopy.img")"
    eval "T_$5=$d"
}

echo "fat_vs_mcopy: load before the many-files cases: $(uptime)"
many_case "5,000 x 4 KiB into FAT16" 16 5000 10 f16
many_case "5,000 x 4 KiB into FAT32" 32 5000 10 f32
many_case "1,000 x 4 KiB in one directory" 16 1000 1 one1
many_case "5,000 x 4 KiB in one directory" 16 5000 1 one5
awk -v a="$T_one5" -v b="$T_one1" 'BEGIN { printf "fat_vs_mcopy: growth in one directory t(5,000)/t(1,000) %.2f (5 when linear)\n", a / b }'
if [ "${LARGE:-1}" = 1 ]; then
    many_case "20,000 x 4 KiB into FAT16" 16 20000 40 f16l
    many_case "20,000 x 4 KiB into FAT32" 32 20000 40 f32l
    awk -v a="$T_f16l" -v b="$T_f16" 'BEGIN { printf "fat_vs_mcopy: growth FAT16 t(20,000)/t(5,000) %.2f (4 when linear)\n", a / b }'
fi
echo "fat_vs_mcopy: load after: $(uptime)"
