#!/usr/bin/env bash
# The README's picture of a connected viewer: runs the flow of `scripts/run.sh` headless in a
# network of its own (where the fixed ports are free), presses Connect in the admin's main
# window and saves the admin's screen as a PNG, read through x11vnc by `pelorin snapshot`.
#   bash scripts/screenshot.sh [OUT.png]      (default docs/connected.png)
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-docs/connected.png}")
if [ -z "${PELORIN_OWN_NETWORK:-}" ]; then
  [ "${PELORIN_SKIP_SETUP:-0}" = 1 ] || bash scripts/setup.sh
  exec unshare -rn env PELORIN_OWN_NETWORK=1 PELORIN_SKIP_SETUP=1 \
    bash -c 'ip link set lo up && exec bash "$0" "$1"' "$0" "$out"
fi
bin=${PELORIN_BUILD_DIR:-$PWD/build-release}

work=$(mktemp -d -t pelorin-shot.XXXXXX)
pids=()
stop_all() {
  local pid i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# Waits up to $2 seconds for command $1; on time-out shows what the flow printed and fails.
wait_for() {
  for _ in $(seq $(($2 * 10))); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  echo "screenshot.sh: $3 did not happen; the flow printed:" >&2
  cat "$work/run.out" >&2
  exit 1
}

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
pids+=($!)
wait_for "[ -s '$work/display' ]" 30 "Xvfb's start"
export DISPLAY=:$(head -n1 "$work/display")
xsetroot -solid '#3c3c3c'

bash scripts/run.sh >"$work/run.out" 2>&1 &
pids+=($!)
# Building may come first.
wait_for "grep -q 'Press \"Connect' '$work/run.out'" 3600 "the flow's start"
logs=$(sed -n 's/.*logs in \([^ ]*\) .*/\1/p' "$work/run.out")
wait_for "xdotool search --onlyvisible --name 'Pelorin connect' >/dev/null 2>&1" 180 "the main window"
main=$(xdotool search --onlyvisible --name 'Pelorin connect' | head -n1)
# Time to register with the directory (on loopback, well under a second).
sleep 5
xdotool windowfocus --sync "$main" key Return
# The viewer is up once the repeater joined the two sides and a window besides the main one
# shows.
wait_for "[ \$(xdotool search --onlyvisible --name '.' 2>/dev/null | wc -l) -ge 2 ] && \
  grep -q 'joined to' '$logs/repeater.log'" 120 "the viewer's start"
sleep 3
# The user side asks for its session password; the flow printed it.
password=$(sed -n 's/.*session password \([a-z0-9]*\).*/\1/p' "$work/run.out" | head -n1)
prompt=$(xdotool search --onlyvisible --name '.' | grep -vx "$main" | tail -n1)
xdotool windowfocus --sync "$prompt" type --delay 50 "$password"
xdotool key Return
wait_for "grep -rq 'session password accepted' '$logs'" 60 "the session password's check"
sleep 3
# Something typed on the admin's keyboard, as it lands on the user's desktop.
viewer=$(xdotool search --onlyvisible --name '.' | grep -vx "$main" | tail -n1)
xdotool windowfocus --sync "$viewer"
xdotool key --delay 150 ctrl+n ctrl+n
xdotool type --delay 120 "Typed on the admin's keyboard, through the repeater."
sleep 3

x11vnc -display "$DISPLAY" -localhost -rfbport 5999 -nopw -forever -shared -nocursor -quiet \
  >"$work/x11vnc.log" 2>&1 &
pids+=($!)
wait_for "[ -n \"\$(ss -Hltn 'sport = :5999')\" ]" 30 "x11vnc's start"
mkdir -p "$(dirname "$out")"
"$bin/bin/pelorin" snapshot 127.0.0.1::5999 "$out" --color C24bit --timeout 60
echo "saved $out"
