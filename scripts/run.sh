#!/usr/bin/env bash
# Installs what is needed and builds the program.
#   bash scripts/run.sh ARGS...   starts `pelorin ARGS...` (view, probe, snapshot, share, files)
#   bash scripts/run.sh           the whole connect-by-number flow on this machine: the directory
#                                 service, the repeater, a user side sharing a sample desktop on
#                                 a virtual screen, and the admin's main window with the user's
#                                 number filled in. Press Connect; closing the main window stops
#                                 everything.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${PELORIN_SKIP_SETUP:-0}" = 1 ] || bash scripts/setup.sh
# PELORIN_BUILD_DIR: an existing, configured build folder to use instead.
bin=${PELORIN_BUILD_DIR:-$PWD/build-release}
if [ -z "${PELORIN_BUILD_DIR:-}" ]; then
  cmake -S . -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELORIN_TESTS=OFF >/dev/null
fi
if [ $# -gt 0 ]; then
  cmake --build "$bin" -j "$(nproc)" --target pelorin
  exec "$bin/bin/pelorin" "$@"
fi
cmake --build "$bin" -j "$(nproc)" --target pelorin pelorin-directory pelorin-repeater \
  pelorin-companion

# The flow needs the fixed ports: the directory's 5555 and the repeater's 5901 and 5500.
busy=""
for port in 5555 5901 5500; do
  if [ -n "$(ss -Hltn "sport = :$port" 2>/dev/null)" ]; then busy="$busy $port"; fi
done
if [ -n "$busy" ]; then
  echo "run.sh: port(s)$busy already in use on this machine; the flow needs 5555 (directory)," \
    "5901 and 5500 (repeater). Stop what listens there (see: ss -ltnp) and try again." >&2
  exit 1
fi

work=$(mktemp -d -t pelorin-run.XXXXXX)
pids=()
stop_all() {
  local pid i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# Waits up to $2 seconds for command $1 to succeed; names the log $3 when it does not.
wait_for() {
  for _ in $(seq $(($2 * 10))); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  echo "run.sh: $4 did not start; its log:" >&2
  cat "$3" >&2 || true
  exit 1
}

# An Xvfb on a free display number of its choice, which goes to $xvfb_display.
start_xvfb() {
  local size=$1 file=$work/xvfb.$RANDOM
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$file" 2>"$file.log" &
  pids+=($!)
  wait_for "[ -s '$file' ]" 30 "$file.log" Xvfb
  xvfb_display=":$(head -n1 "$file")"
}

# Settings of this run only: the machine user's own stay untouched.
export XDG_CONFIG_HOME=$work/config

# Sessions are paired by the tokens the directory grants; both services share the key.
head -c 32 /dev/urandom >"$work/pairing.key"
"$bin/bin/pelorin-directory" --data "$work/directory" --repeater 127.0.0.1 \
  --pairing-key "$work/pairing.key" --port-file "$work/directory.port" -v 2>"$work/directory.log" &
pids+=($!)
wait_for "[ -s '$work/directory.port' ]" 60 "$work/directory.log" "the directory service"
"$bin/bin/pelorin-repeater" --pairing-key "$work/pairing.key" -v 2>"$work/repeater.log" &
pids+=($!)
wait_for "grep -q 'servers on' '$work/repeater.log'" 30 "$work/repeater.log" "the repeater"
directory=(--directory 127.0.0.1 --directory-key "$work/directory/directory-pub.pem")

# The user side: a sample desktop on a screen of its own, offered by `pelorin share`.
start_xvfb 1024x640
user_display=$xvfb_display
(
  export DISPLAY=$user_display
  xsetroot -solid '#2d5f8b' 2>/dev/null || true
  if command -v xclock >/dev/null; then xclock -geometry 220x220+770+30 -update 1 & fi
  cat >"$work/notes.txt" <<TEXT
This is the user side, on its own X screen ($user_display).
Keys typed in the viewer appear here.

TEXT
  # A terminal where one can be opened (not in every container), else a plain editor.
  xterm -geometry 72x12+40+40 -fn 10x20 -T "The user's desktop" -e sh -c "cat '$work/notes.txt'; exec cat" &
  sleep 1
  if ! kill -0 $! 2>/dev/null; then xedit -geometry 640x300+40+40 "$work/notes.txt" & fi
  wait
) >/dev/null 2>&1 &
pids+=($!)
# The companion lies beside the program, as installed. Every session until the end, so the
# admin can connect again with the same number. Nobody sits at the sample desktop to allow a
# session, so it lets them in unattended, which needs a session password.
session_password=$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
(umask 077 && printf '%s\n' "$session_password" >"$work/session-password")
DISPLAY=$user_display "$bin/bin/pelorin" share --sessions forever --accept \
  --session-password-file "$work/session-password" \
  "${directory[@]}" >"$work/share.out" 2>"$work/share.log" &
pids+=($!)
wait_for "grep -Eq '^[0-9]{9}$' '$work/share.out'" 60 "$work/share.log" "the user side"
number=$(grep -Em1 '^[0-9]{9}$' "$work/share.out")

# The admin side: the main window on this display, or on a virtual one when there is none.
admin_display=${DISPLAY:-}
if [ -z "$admin_display" ] || ! xdpyinfo -display "$admin_display" >/dev/null 2>&1; then
  start_xvfb 1280x800
  admin_display=$xvfb_display
  echo "No display to show the admin's window on: it runs on the virtual screen $admin_display."
fi
echo "Directory service on port 5555, repeater on 5901/5500, logs in $work (removed at the end)."
echo "The user side shares the screen $user_display under the number ${number:0:3} ${number:3:3} ${number:6:3}."
echo "Press \"Connect...\" in the main window and give the session password $session_password"
echo "when the viewer asks for it; closing the main window stops everything."
# In the background, so that a signal to this script stops everything at once too.
DISPLAY=$admin_display "$bin/bin/pelorin" --admin-side "${directory[@]}" --connect-id "$number" &
pids+=($!)
rc=0
wait "$!" || rc=$?
[ "$rc" = 0 ] || echo "run.sh: the main window ended with exit code $rc." >&2
exit "$rc"
