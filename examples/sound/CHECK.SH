#!/bin/sh
# Presence check of the sound package. ddpapply runs it with no arguments;
# DDP_ARGV0_HOST is the host file of the profile it may write, on the boot
# drive (C:\QAL\INSTALL\$AKB$001.DDP). It reads the hardware inventory
# C:\QAL\HWINV.TXT and, for the card named by its AUDIO= line, writes a
# profile that installs the card's driver. Exit 0: the package applies.
set -u
profile=${DDP_ARGV0_HOST:?ddpapply sets DDP_ARGV0_HOST}
# Up from \QAL\INSTALL\$AKB$001.DDP to the boot drive's root.
boot=$(dirname "$(dirname "$(dirname "$profile")")")
inventory=$boot/QAL/HWINV.TXT

if [ ! -f "$inventory" ]; then
    echo "CHECK.SH: no hardware inventory $inventory: the package does not apply" >&2
    exit 1
fi
card=$(tr -d '\r' < "$inventory" | sed -n 's/^AUDIO=//p' | head -n 1)
case $card in
    AUDIOPRO) driver=AUDPRO.SYS params='/IRQ:5 /DMA:1 /WAVETABLE' ;;
    AUDIOLITE) driver=AUDLITE.SYS params='/IRQ:7' ;;
    *)
        echo "CHECK.SH: no AudioPro or AudioLite card in $inventory" >&2
        exit 1
        ;;
esac

# Profiles are text of the target system: lines end in CR LF.
printf '%s\r\n' \
    "* Written by CHECK.SH for the $card card." \
    ':FILES' \
    "$driver  \\SOUND\\$driver" \
    ':CONFIG' \
    "DEVICE=$driver $params" > "$profile"
exit 0
