#!/bin/sh
# Presence check of the sound package. ddpapply runs it with no arguments;
# DDP_ARGV0_HOST is the host file of the profile it may write, on the boot
# drive (C:\QAL\INSTALL\$AKB$001.DDP). It reads the hardware inventory
# C:\QAL\HWINV.TXT and, for the card named by its AUDIO= line, writes a
# profile that installs the card's driver. Exit 0: the package applies.
set -u
profile=${DDP_ARGV0_HOST:?ddpapply sets DDP_ARGV0_HOST}

# The inventory as the run sees it: the run answers "ddpapply --cat" on the
# socket DDP_SERVE_FD names, on any drive (an image too) and in check mode
# with the run's earlier changes. A ddpapply without that socket: the file
# up from \QAL\INSTALL\$AKB$001.DDP, on the boot drive's directory.
if [ -n "${DDP_SERVE_FD:-}" ]; then
    # The boot drive, C: in C:\QAL\INSTALL\$AKB$001.DDP.
    inventory="${DDP_ARGV0%%\\*}\\QAL\\HWINV.TXT"
    if ! text=$("${DDP_PROGRAM:-ddpapply}" --cat "$inventory"); then
        echo "CHECK.SH: no hardware inventory $inventory: the package does not apply" >&2
        exit 1
    fi
    text=$(printf '%s\n' "$text" | tr -d '\r')
else
    boot=$(dirname "$(dirname "$(dirname "$profile")")")
    inventory=$boot/QAL/HWINV.TXT
    if [ ! -f "$inventory" ]; then
        echo "CHECK.SH: no hardware inventory $inventory: the package does not apply" >&2
        exit 1
    fi
    text=$(tr -d '\r' < "$inventory")
fi
card=$(printf '%s\n' "$text" | sed -n 's/^AUDIO=//p' | head -n 1)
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
