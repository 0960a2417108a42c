#!/usr/bin/env bash
# Records the server streams that bench_rfb_decode replays. One scripted desktop session (a
# gradient wallpaper; a text editor being typed into; a text viewer paging through a licence; a
# calculator doing a sum; a clock, a load meter and eyes that follow the pointer; a picture
# window dragged across the screen) is shown twice at 1024x768:
#   - by TigerVNC's Xvnc, which is the X server of the session (xvnc-desktop-*.rfb);
#   - through QEMU's own VNC server (qemu-desktop-*.rfb): the session runs on Xvfb, whose screen
#     file (-fbdir) is the guest memory of an aarch64 "virt" machine, and a ramfb display scans
#     the screen out of that memory. The ramfb display is configured over QEMU's qtest socket
#     (fw_cfg DMA), so no guest code runs; QEMU compares and encodes the picture itself.
# bench_rfb_record watches each server with two clients at once, one asking for Tight first
# and one for ZRLE first, and keeps every byte the server sent them.
#
# Usage: bench/data/rfb/record.sh <build dir> [output dir]
# Needs Xvnc (tigervnc-standalone-server), Xvfb, x11-apps, x11-utils, xdotool, imagemagick,
# qemu-system-aarch64 and socat, and bench_rfb_record built in <build dir>.
set -euo pipefail

build=${1:?usage: record.sh <build dir> [output dir]}
out=${2:-$(cd "$(dirname "$0")" && pwd)}
recorder=$(realpath "$build")/bench/bench_rfb_record
record_seconds=44 # the scripted session takes about 35 s on an idle machine
# Each recording ends with the last complete message in its first 1.1 MB: 245 to 412 frames,
# typing, pointer, paging and part of the picture drag, small enough for the repository.
most_bytes=1100000
width=1024
height=768
ram_base=$((0x40000000))           # where "virt" puts the guest's RAM
scratch_address=$((0x42000000))    # 32 MiB in, past the screen: the fw_cfg DMA request

work=$(mktemp -d)
pids=()
# Ends what start() started, newest first.
stop_all() {
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
    wait 2>/dev/null || true
    pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT

# Runs a program in the background and remembers it for the cleanup.
start() {
    "$@" >/dev/null 2>&1 &
    pids+=($!)
}

free_display() {
    for n in $(seq 60 98); do
        if [[ ! -e /tmp/.X$n-lock && ! -e /tmp/.X11-unix/X$n ]]; then
            echo ":$n"
            return
        fi
    done
    return 1
}

wait_for() {
    for _ in $(seq 200); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.1
    done
    echo "gave up waiting for: $*" >&2
    return 1
}

# The desktop's wallpaper and windows, each at a fixed place.
desktop() {
    export DISPLAY=$1
    printf 'Meeting notes\n\n' >"$work/notes.txt"
    # It draws the root window and exits, with status 1 even when it succeeded.
    display -window root "$work/wallpaper.png" || true
    start xedit -geometry 520x330+30+30 "$work/notes.txt"
    start xmore -geometry 470x380+530+360 /usr/share/common-licenses/GPL-3
    start xcalc -geometry 220x300+40+420
    start xload -update 1 -geometry 200x100+280+420
    start xclock -update 1 -geometry 160x160+840+20
    start xeyes -geometry 150x100+850+200
    start display -geometry +560+60 "$work/picture.png"
    wait_for xdotool search --name picture.png
    wait_for xdotool search --class XCalc
    wait_for xdotool search --class XMore
    wait_for xdotool search --class Xedit
    sleep 1
}

# The session itself: the same steps and pauses on every server.
drive() {
    export DISPLAY=$1
    local editor viewer picture i
    editor=$(xdotool search --class Xedit | head -1)
    viewer=$(xdotool search --class XMore | head -1)
    picture=$(xdotool search --name picture.png | head -1)
    # The pointer wanders; the eyes follow it.
    for i in $(seq 0 59); do
        xdotool mousemove $((420 + (i * 37) % 420)) $((240 + (i * 23) % 160))
        sleep 0.05
    done
    # Typing in the editor.
    xdotool mousemove 250 250 windowfocus "$editor"
    xdotool type --delay 30 "Agenda: review the release checklist, then the disk layout of the \
new build machine. Notes from last week: the display benchmark needs longer recordings; \
the forwarder needs a second look."
    xdotool key Return Return
    xdotool type --delay 30 "Next meeting on Thursday at 10:30."
    # Paging through the licence.
    xdotool mousemove 760 520 windowfocus "$viewer"
    for i in $(seq 12); do
        xdotool key ctrl+v
        sleep 0.3
    done
    # Dragging the picture across the screen.
    for i in $(seq 0 29); do
        xdotool windowmove "$picture" $((600 - i * 16)) $((60 + i * 10))
        sleep 0.1
    done
    # 78 + 45 on the calculator.
    for point in "102 640" "141 640" "220 686" "102 664" "141 664" "220 708"; do
        xdotool mousemove $point click 1
        sleep 0.3
    done
    # Paging back up the licence.
    xdotool mousemove 760 520 windowfocus "$viewer"
    for i in $(seq 6); do
        xdotool key alt+v
        sleep 0.3
    done
}

# Points the ramfb display at the guest memory at $2 through QEMU's qtest socket $1: finds
# the fw_cfg file "etc/ramfb" and writes its configuration by fw_cfg DMA.
configure_ramfb() {
    local socket=$1 framebuffer_address=$2 directory count i entry key="" hex
    # fw_cfg on "virt": data at 0x9020000, selector at 0x9020008, DMA address at 0x9020010,
    # all big-endian. The file directory (selector 0x19) is a count and 64-byte entries.
    directory=$({
        echo "writew 0x9020008 0x1900"
        for i in $(seq $((4 + 64 * 40))); do echo "readb 0x9020000"; done
    } | socat -t 10 - "UNIX-CONNECT:$socket" | tail -n +2 | awk '{ printf "%s", substr($2, 17, 2) }')
    count=$((16#${directory:0:8}))
    for ((i = 0; i < count && i < 40; i++)); do
        entry=${directory:$((8 + i * 128)):128}
        # The name "etc/ramfb" and its terminating zero.
        if [[ ${entry:16:20} == 6574632f72616d666200 ]]; then key=${entry:8:4}; fi
    done
    [[ -n $key ]] || { echo "QEMU has no etc/ramfb file" >&2; return 1; }
    # The DMA request: control (select the key, write), length 28, the address of the
    # configuration right behind it: address, fourcc "XR24", flags, width, height, stride.
    hex=$(printf '%04x%04x%08x%016x' $((16#$key)) $((0x18)) 28 $((scratch_address + 16)))
    local config reply
    config=$(printf '%016x%08x%08x%08x%08x%08x' "$framebuffer_address" $((0x34325258)) 0 \
        $width $height $((width * 4)))
    # The DMA address register takes the request's address big-endian.
    reply=$(printf 'write 0x%x 16 0x%s\nwrite 0x%x 28 0x%s\nwriteq 0x9020010 0x%s\nread 0x%x 4\n' \
        $scratch_address "$hex" $((scratch_address + 16)) "$config" \
        "$(printf '%016x' $scratch_address | sed 's/../& /g' | awk '{ for (i = NF; i > 0; i--) printf "%s", $i }')" \
        $scratch_address | socat -t 5 - "UNIX-CONNECT:$socket" | tail -1)
    # The device clears the control word when the request succeeded.
    [[ $reply == "OK 0x00000000" ]] || { echo "ramfb configuration failed: $reply" >&2; return 1; }
}

convert -size ${width}x$height gradient:'#1f3b5a'-'#6f9cc8' "$work/wallpaper.png"
convert -size 200x140 -seed 3 plasma:fractal -blur 0x6 "$work/picture.png"

# Xvnc: the X server of the session is the VNC server.
if [[ -z ${SKIP_XVNC:-} ]]; then
display=$(free_display)
start Xvnc "$display" -rfbunixpath "$work/xvnc.sock" -rfbport -1 -SecurityTypes None \
    -geometry ${width}x$height -depth 24 -nolisten tcp
wait_for xdpyinfo -display "$display"
desktop "$display"
"$recorder" "$work/xvnc.sock" "$out/xvnc-desktop" $record_seconds $most_bytes &
recording=$!
sleep 2
drive "$display"
wait $recording
stop_all
fi

# QEMU: the session on Xvfb, whose screen file is the guest's memory.
display=$(free_display)
mkdir "$work/screen"
start Xvfb "$display" -screen 0 ${width}x${height}x24 -fbdir "$work/screen" -nolisten tcp
wait_for xdpyinfo -display "$display"
desktop "$display"
# The screen file is an XWD image: a header and colour map, then the pixels (blue, green, red,
# unused), which is the ramfb format "XR24". QEMU wants the file as large as the memory;
# Xvfb keeps using its first part.
screen=$work/screen/Xvfb_screen0
header=$(od -An -tu4 --endian=big -j0 -N4 "$screen" | tr -d ' ')
colours=$(od -An -tu4 --endian=big -j76 -N4 "$screen" | tr -d ' ')
truncate -s 64M "$screen"
start qemu-system-aarch64 -M virt,memory-backend=ram -m 64M -nodefaults -S \
    -object memory-backend-file,id=ram,size=64M,mem-path="$screen",share=on \
    -qtest "unix:$work/qtest.sock,server=on,wait=off" -qtest-log /dev/null \
    -display none -device ramfb -vnc "unix:$work/qemu.sock"
wait_for test -S "$work/qemu.sock"
configure_ramfb "$work/qtest.sock" $((ram_base + header + colours * 12))
sleep 1
"$recorder" "$work/qemu.sock" "$out/qemu-desktop" $record_seconds $most_bytes &
recording=$!
sleep 2
drive "$display"
wait $recording
