#!/usr/bin/env bash
# A session over a slow link, our viewer against TigerVNC's vncviewer in one run.
#
# Two private network namespaces joined by a shaped link (bench/slowlink_link.py: 20 ms each way
# and the given rate, each direction). The user's side holds a 1920x1080 Xvfb whose screen
# bench_slowlink_screen keeps changing (a video-like region and scrolling text, 25 frames a
# second), x11vnc on it, the directory service, the repeater and `pelorin share`. The admin's
# side holds an Xvfb for the viewers' windows and, in turns:
#  - `pelorin view --id N`: by number through the directory, the repeater and the companion
#    (SecureVNC), as an admin connects; updates counted from its -vv log;
#  - `vncviewer` straight to an x11vnc with the companion's options on the same screen, once
#    with the same encoding and JPEG quality as ours (Tight, quality 8, full colour) and once
#    as it chooses by itself; updates counted by bench/slowlink_count.py on loopback.
# Updates a second and bytes a update (everything that came down the link, IP headers
# included) over the same window of each viewer's session, after it has settled.
#
# Usage (as root): bench/bench_slowlink.sh [build dir, default build-bench] [seconds, default 20]
#                  [runs, default 3] [rates in Mbit/s, default "20 5"]
# PELORIN_SLOWLINK_KEEP=1 keeps the work folder with every program's log.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$(cd "${1:-build-bench}" && pwd)
seconds=${2:-20}
runs=${3:-3}
rates=${4:-20 5}
settle=4
for p in pelorin pelorin-directory pelorin-repeater pelorin-companion bench_slowlink_screen; do
    [ -x "$dir/bin/$p" ] || { echo "build $dir/bin/$p first (see README, Performance)" >&2; exit 1; }
done

# Everything runs in a network namespace of its own: nothing reaches the machine's network.
if [ -z "${PELORIN_SLOWLINK_INNER:-}" ]; then
    exec unshare -n env PELORIN_SLOWLINK_INNER=1 bash "$0" "$dir" "$seconds" "$runs" "$rates"
fi
ip link set lo up

work=$(mktemp -d /tmp/pelorin-slowlink-XXXXXX)
pids=()
cleanup() {
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
    wait 2>/dev/null || true
    [ -n "${PELORIN_SLOWLINK_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

started() { pids+=("$!"); }
wait_for() {  # wait_for FILE TEXT [seconds]
    for _ in $(seq $((${3:-30} * 10))); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "no \"$2\" in $1:" >&2
    cat "$1" >&2
    return 1
}
free_display() {
    local n=$1
    while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
    echo "$n"
}

# The user's side.
unshare -n sleep infinity &
started
user=$!
side() { nsenter -t "$user" -n "$@"; }
# In the background, as the program itself, so that its process id is the one cleanup kills.
sidebg() { exec nsenter -t "$user" -n "$@"; }
side ip link set lo up
screen=$(free_display 61)
sidebg Xvfb ":$screen" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb-user.log" 2>&1 &
started
viewers=$(free_display $((screen + 1)))
[ "$viewers" = "$screen" ] && viewers=$((screen + 1))
Xvfb ":$viewers" -screen 0 2048x1200x24 -nolisten tcp >"$work/xvfb-admin.log" 2>&1 &
started
for d in "$screen" "$viewers"; do
    for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$d" ] && break; sleep 0.1; done
done
DISPLAY=":$screen" "$dir/bin/bench_slowlink_screen" 25 &
started

link() {  # link RATE: the shaped link, replacing an earlier one
    if [ -n "${linkPid:-}" ]; then kill "$linkPid"; wait "$linkPid" 2>/dev/null || true; fi
    rm -f "$work/link.log"
    python3 "$here/slowlink_link.py" "/proc/$user/ns/net" 20 "$1" >>"$work/link.log" 2>&1 &
    linkPid=$!
    pids+=("$linkPid")
    wait_for "$work/link.log" ready
}
link 20

mkdir -p "$work/dir" "$work/user/run" "$work/admin/run"
chmod 700 "$work/user/run" "$work/admin/run"
sidebg "$dir/bin/pelorin-repeater" --listen 0.0.0.0 -q >"$work/repeater.log" 2>&1 &
started
sidebg "$dir/bin/pelorin-directory" --data "$work/dir" --port-file "$work/dir/port" \
    --listen 10.99.0.2:0 --repeater 10.99.0.2 --session-limit 0 --number-session-limit 0 \
    >"$work/directory.log" 2>&1 &
started
for _ in $(seq 300); do [ -s "$work/dir/port" ] && break; sleep 0.1; done
dirPort=$(cat "$work/dir/port")
for _ in $(seq 300); do
    side timeout 2 bash -c "exec 3<>/dev/tcp/10.99.0.2/$dirPort" 2>/dev/null && break
    sleep 0.1
done
dirArgs=(--directory "10.99.0.2:$dirPort" --directory-key "$work/dir/directory-pub.pem")
# On a loaded machine its first dial can time out; it then ends, and is started again.
number=
for _ in 1 2 3 4 5; do
    sidebg env HOME="$work/user" XDG_CONFIG_HOME="$work/user/config" XDG_RUNTIME_DIR="$work/user/run" \
        DISPLAY=":$screen" "$dir/bin/pelorin" share "${dirArgs[@]}" --sessions forever \
        >"$work/share.log" 2>&1 &
    started
    for _ in $(seq 600); do
        grep -qE '^[0-9]{9}$' "$work/share.log" && break
        kill -0 "$!" 2>/dev/null || break
        sleep 0.1
    done
    number=$(grep -oE '^[0-9]{9}$' "$work/share.log" | head -1) || true
    [ -n "$number" ] && break
done
[ -n "$number" ] || { echo "pelorin share gave no number:" >&2; cat "$work/share.log" >&2; exit 1; }
# vncviewer's server: x11vnc as the companion runs it, on a port of its own.
sidebg x11vnc -display ":$screen" -rfbport 5900 -nopw -norc -noncache -noprimary -forever -shared \
    -q >"$work/x11vnc.log" 2>&1 &
started

linkBytes() {  # bytes that came down the link so far
    : >"$work/link.log"
    kill -USR1 "$linkPid"
    wait_for "$work/link.log" down 5 >/dev/null
    awk '/^down/ {print $2}' "$work/link.log" | tail -1
}

# measure NAME: runs the viewer whose command is in $viewer, counting updates with $count
# (a command that prints the updates so far), and prints "updates/s bytes/update".
measure() {
    "${viewer[@]}" >"$work/viewer.log" 2>&1 &
    local vpid=$!
    pids+=("$vpid")
    local waited=0
    until [ "$(eval "$count")" -gt 0 ] 2>/dev/null; do
        sleep 0.2
        waited=$((waited + 1))
        if [ $waited -gt 300 ] || ! kill -0 "$vpid" 2>/dev/null; then
            echo "the viewer showed nothing:" >&2
            cat "$work/viewer.log" >&2
            kill "$vpid" 2>/dev/null || true
            return 1
        fi
    done
    sleep "$settle"
    local u0 b0 t0 u1 b1 t1
    u0=$(eval "$count")
    b0=$(linkBytes)
    t0=$(date +%s.%N)
    sleep "$seconds"
    u1=$(eval "$count")
    b1=$(linkBytes)
    t1=$(date +%s.%N)
    kill "$vpid" 2>/dev/null || true
    wait "$vpid" 2>/dev/null || true
    awk -v u="$((u1 - u0))" -v b="$((b1 - b0))" -v t0="$t0" -v t1="$t1" \
        'BEGIN {printf "%.2f %.0f\n", u / (t1 - t0), (u > 0 ? b / u : 0)}'
}

ours() {
    viewer=(env HOME="$work/admin" XDG_CONFIG_HOME="$work/admin/config"
        XDG_RUNTIME_DIR="$work/admin/run" DISPLAY=":$viewers"
        "$dir/bin/pelorin" view --id "$number" "${dirArgs[@]}" --color C24bit -vv)
    count="grep -c 'Update of' '$work/viewer.log' || true"
    measure
}
tiger() {  # tiger [vncviewer options]
    python3 "$here/slowlink_count.py" 5990 10.99.0.2 5900 >"$work/count.log" 2>&1 &
    local cpid=$!
    pids+=("$cpid")
    wait_for "$work/count.log" ready
    viewer=(env HOME="$work/admin" DISPLAY=":$viewers" vncviewer "$@" 127.0.0.1::5990)
    count="kill -USR1 $cpid; sleep 0.1; awk '/^updates/ {n=\$2} END {print n+0}' '$work/count.log'"
    measure
    kill "$cpid" 2>/dev/null || true
    wait "$cpid" 2>/dev/null || true
}

echo "cores: $(nproc)   load: $(cut -d' ' -f1-3 /proc/loadavg)   $seconds s a viewer, $runs runs"
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
for rate in $rates; do
    link "$rate"
    declare -A fps=() bpu=()
    for run in $(seq "$runs"); do
        for who in ours tiger-same tiger-auto; do
            case $who in
                ours) r=$(ours) ;;
                tiger-same) r=$(tiger -AutoSelect=0 -PreferredEncoding=Tight -QualityLevel=8 -FullColor) ;;
                tiger-auto) r=$(tiger) ;;
            esac
            fps[$who]+="${r% *} "
            bpu[$who]+="${r#* } "
            echo "  $rate Mbit/s run $run $who: ${r% *} updates/s, ${r#* } bytes/update"
        done
    done
    echo "== 20 ms each way, $rate Mbit/s, median of $runs =="
    ourFps=$(echo "${fps[ours]}" | tr ' ' '\n' | grep . | median)
    for who in ours tiger-same tiger-auto; do
        f=$(echo "${fps[$who]}" | tr ' ' '\n' | grep . | median)
        b=$(echo "${bpu[$who]}" | tr ' ' '\n' | grep . | median)
        case $who in
            ours) name="pelorin view --id, 24 bit (Tight, JPEG quality 8)" ;;
            tiger-same) name="vncviewer, Tight, JPEG quality 8" ;;
            tiger-auto) name="vncviewer, its own choice" ;;
        esac
        awk -v n="$name" -v f="$f" -v b="$b" -v o="$ourFps" \
            'BEGIN {printf "%-44s %6.2f updates/s %9.0f bytes/update   ours/this %.2f\n", n, f, b, (f > 0 ? o / f : 0)}'
    done
    unset fps bpu
done
