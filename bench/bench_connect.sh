#!/usr/bin/env bash
# Connect time by number: `pelorin snapshot --id N` against `pelorin share --sessions forever`
# on an Xvfb screen, through our directory service and repeater, all on loopback in a network
# of the benchmark's own. Prints the wall time from the start of the command to the written
# picture (median, p95) and where it went, from the phase marks the programs print with
# PELORIN_TIMING=1 (medians of each phase's end, counted from the admin's process start).
# Usage: bench/bench_connect.sh [build dir, default build-bench] [runs, default 20]
set -euo pipefail
dir=$(cd "${1:-build-bench}" && pwd)
runs=${2:-20}
bin="$dir/bin"
for p in pelorin pelorin-directory pelorin-repeater pelorin-companion; do
    [ -x "$bin/$p" ] || { echo "build $bin/$p first (see README, Performance)" >&2; exit 1; }
done
for p in Xvfb x11vnc ip unshare; do
    command -v "$p" >/dev/null || { echo "$p is needed" >&2; exit 1; }
done

# The fixed ports 5500 and 5901 need a network of our own.
if [ -z "${BENCH_CONNECT_INSIDE:-}" ]; then
    export BENCH_CONNECT_INSIDE=1
    exec unshare -rn "$0" "$dir" "$runs"
fi
ip link set lo up

work=$(mktemp -d /tmp/bench-connect.XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/run" "$work/dir"
chmod 700 "$work/run"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/run"
export QT_QPA_PLATFORM=offscreen

# A screen with something on it: x11vnc serves the root window.
exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 30 dnum <&3 || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$dnum"

"$bin/pelorin-repeater" --listen 127.0.0.1 >"$work/repeater.log" 2>&1 &
pids+=($!)
# Session limits off: twenty sessions for one number in a row is the benchmark, not an attack.
"$bin/pelorin-directory" --data "$work/dir" --listen 127.0.0.1:0 --port-file "$work/dir/port" \
    --repeater 127.0.0.1 --session-limit 0 --number-session-limit 0 --key-exchange-limit 0 \
    >"$work/directory.log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do
    [ -s "$work/dir/port" ] && grep -q . "$work/dir/port" && break
    sleep 0.05
done
port=$(head -n1 "$work/dir/port")
dirargs=(--directory "127.0.0.1:$port" --directory-key "$work/dir/directory-pub.pem")

PELORIN_TIMING=1 "$bin/pelorin" share "${dirargs[@]}" --sessions forever \
    >"$work/share.out" 2>"$work/share.err" &
pids+=($!)
number=""
for _ in $(seq 600); do
    number=$(grep -m1 -E '^[0-9]{9}$' "$work/share.out" || true)
    [ -n "$number" ] && break
    sleep 0.05
done
[ -n "$number" ] || { echo "pelorin share gave no number" >&2; cat "$work/share.err" >&2; exit 1; }

echo "cores: $(nproc)   load: $(cut -d' ' -f1-3 /proc/loadavg)   runs: $runs   screen: 1280x800"
: >"$work/totals"
: >"$work/phases"
waits() { grep -c 'Waiting for the next one' "$work/share.out" || true; }
i=0
lost=0
while [ "$i" -lt "$runs" ]; do
    before=$(waits)
    t0=$(date +%s%N)
    if ! PELORIN_TIMING=1 "$bin/pelorin" snapshot --id "$number" "$work/shot.png" "${dirargs[@]}" \
        --timeout 15 ${BENCH_CONNECT_ARGS:-} 2>"$work/admin.err" >/dev/null; then
        # x11vnc now and then hangs in XOpenDisplay for 30 s when started on a display it
        # served a moment ago (seen with x11vnc alone, without our programs): such a run is
        # counted as lost and left out, once the user side waits again.
        lost=$((lost + 1))
        echo "a run failed ($(tail -n1 "$work/admin.err")); the user side said:" >&2
        grep -v PELORIN_TIMING "$work/share.err" | tail -n2 >&2
        [ "$lost" -le 5 ] || { echo "too many failed runs" >&2; exit 1; }
        for _ in $(seq 600); do
            [ "$(waits)" -gt "$before" ] && break
            sleep 0.1
        done
        continue
    fi
    t1=$(date +%s%N)
    i=$((i + 1))
    echo $(((t1 - t0) / 1000)) >>"$work/totals"
    # The marks of this run: the admin's, then the user side's between its first and last.
    first=$(awk '$1 == "PELORIN_TIMING" {print $2; exit}' "$work/admin.err")
    last=$(awk '$1 == "PELORIN_TIMING" {v = $2} END {print v}' "$work/admin.err")
    cat "$work/admin.err" "$work/share.err" |
        awk -v a="$first" -v b="$last" '$1 == "PELORIN_TIMING" && $2 >= a && $2 <= b {
                $1 = ""; t = $2; $2 = ""; $3 = ""; sub(/^ +/, ""); print t - a, $0 }' |
        sort -n >>"$work/phases"
    # The user side waits again before the next one asks.
    for _ in $(seq 400); do
        [ "$(waits)" -gt "$before" ] && break
        sleep 0.01
    done
    sleep "${BENCH_CONNECT_PAUSE:-0.5}"
done
echo "runs lost to a capture server that did not start: $lost"

pct() { sort -n | awk -v q="$1" '{a[NR] = $1} END {i = int(q * NR + 0.999999); if (i < 1) i = 1; print a[i]}'; }
med=$(pct 0.5 <"$work/totals")
p95=$(pct 0.95 <"$work/totals")
awk -v m="$med" -v p="$p95" -v lo="$(pct 0 <"$work/totals")" -v hi="$(pct 1 <"$work/totals")" \
    'BEGIN {printf "\nwall time, command start to written picture: median %.3f s, p95 %.3f s (min %.3f, max %.3f)\n", m / 1e6, p / 1e6, lo / 1e6, hi / 1e6}'
echo
echo "phase marks, median ms since the admin's process start (and the median step from the mark before):"
# Each phase's median end; ordered by it, with the step from the one before.
awk '{t = $1; $1 = ""; sub(/^ +/, ""); print $0 "\t" t}' "$work/phases" |
    sort -t$'\t' -k1,1 -k2,2n |
    awk -F'\t' '{n[$1]++; v[$1, n[$1]] = $2} END {
        for (k in n) { m = v[k, int((n[k] + 1) / 2)]; printf "%.1f\t%s\t%d\n", m / 1000, k, n[k] } }' |
    sort -n | awk -F'\t' 'BEGIN {prev = 0} {printf "  %8.1f  (+%6.1f)  %s%s\n", $1, $1 - prev, $2,
        ($3 == '"$runs"' ? "" : "  [" $3 " runs]"); prev = $1}'
