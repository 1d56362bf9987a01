#!/usr/bin/env bash
# The Debian packages as this build tree makes them (`cpack -G DEB`, nothing rebuilt): each
# package's exact file list with owners and modes, its dependencies against the libraries its
# programs link, the maintainer scripts run against stand-ins for the systemd helpers,
# the units (`systemd-analyze verify` where installed) and `lintian` (where installed, errors
# fail). Exits 1 with every finding.
#   bash tests/packaging/check-packages.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:?usage: check-packages.sh BUILD_DIR}")
work=$(mktemp -d -t pelorin-packages.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack could not make the packages" >&2
  exit 1
fi
client=$(find "$work/out" -maxdepth 1 -name 'pelorin_*.deb')
server=$(find "$work/out" -maxdepth 1 -name 'pelorin-server_*.deb')
[ -f "$client" ] && [ -f "$server" ] || { ls "$work/out" >&2; echo "FAIL: a package is missing" >&2; exit 1; }
echo "packages: $(basename "$client") $(basename "$server")"

# --- file lists: exactly these files, owned by root, programs 0755 and the rest 0644 ---
expect_files() {  # deb, then the expected paths
  local deb=$1; shift
  local got want
  got=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
  want=$(printf '%s\n' "$@" | sort)
  [ "$got" = "$want" ] || fail "$(basename "$deb") holds other files than expected:
$(diff <(echo "$want") <(echo "$got") || true)"
  while read -r mode owner _ _ _ path _; do
    [ "$owner" = root/root ] || fail "$path is owned by $owner"
    case $path in
      */ ) [ "$mode" = drwxr-xr-x ] || fail "$path has mode $mode" ;;
      ./usr/bin/*) [ "$mode" = -rwxr-xr-x ] || fail "$path has mode $mode" ;;
      *) [ "$mode" = -rw-r--r-- ] || fail "$path has mode $mode" ;;
    esac
  done < <(dpkg-deb --contents "$deb")
}
expect_files "$client" \
  ./usr/bin/pelorin ./usr/bin/pelorin-companion \
  ./usr/share/applications/pelorin.desktop \
  ./usr/share/icons/hicolor/scalable/apps/pelorin.svg \
  ./usr/share/man/man1/pelorin.1.gz ./usr/share/man/man1/pelorin-companion.1.gz \
  ./usr/share/doc/pelorin/copyright ./usr/share/doc/pelorin/changelog.gz
expect_files "$server" \
  ./usr/bin/pelorin-directory ./usr/bin/pelorin-repeater \
  ./lib/systemd/system/pelorin-directory.service ./lib/systemd/system/pelorin-repeater.service \
  ./etc/default/pelorin-directory ./etc/default/pelorin-repeater \
  ./usr/share/man/man1/pelorin-directory.1.gz ./usr/share/man/man1/pelorin-repeater.1.gz \
  ./usr/share/doc/pelorin-server/copyright ./usr/share/doc/pelorin-server/changelog.gz

for deb in "$client" "$server"; do
  name=$(dpkg-deb -f "$deb" Package)
  dpkg-deb -x "$deb" "$work/root-$name"
  dpkg-deb -e "$deb" "$work/control-$name"
done
croot=$work/root-pelorin sroot=$work/root-pelorin-server

# --- dependencies: the package of every library the programs link, and x11vnc ---
depends_names() {  # the package names in a Depends field, one a line
  dpkg-deb -f "$1" Depends | tr ',|' '\n\n' | sed 's/(.*)//; s/[[:space:]]//g' | grep -v '^$' | sort -u
}
check_libraries() {  # deb, the programs' paths inside the build tree
  local deb=$1; shift
  local names lib path pkg needed
  names=$(depends_names "$deb")
  for program in "$@"; do
    # The libraries the program names itself (not what they pull in), where the loader finds them.
    needed=$(objdump -p "$program" | awk '$1 == "NEEDED" {print $2}')
    while read -r lib path; do
      grep -qx "$lib" <<<"$needed" || continue
      pkg=$(dpkg -S "$(realpath "$path")" 2>/dev/null || dpkg -S "$path" 2>/dev/null || true)
      pkg=${pkg%%:*}
      [ -n "$pkg" ] || { fail "no package owns $path ($lib of $program)"; continue; }
      grep -qx "$pkg" <<<"$names" ||
        fail "$(basename "$deb") does not depend on $pkg, which holds $lib that $program links"
    done < <(ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// {print $1, $3}')
  done
  grep -qx libc6 <<<"$names" || fail "$(basename "$deb") does not depend on libc6"
}
check_libraries "$client" "$build/bin/pelorin" "$build/bin/pelorin-companion"
check_libraries "$server" "$build/bin/pelorin-directory" "$build/bin/pelorin-repeater"
client_deps=$(depends_names "$client")
for pkg in x11vnc libqt6widgets6 libqt6core6 libssl3; do
  grep -qx "$pkg" <<<"$client_deps" || fail "pelorin does not depend on $pkg"
done
for pkg in libsqlite3-0 libpq5 libssl3; do
  grep -qx "$pkg" <<<"$(depends_names "$server")" || fail "pelorin-server does not depend on $pkg"
done

# --- control files: the options files are conffiles, the scripts are there and executable ---
[ ! -e "$work/control-pelorin/postinst" ] || fail "pelorin has a postinst it does not need"
ctl=$work/control-pelorin-server
[ "$(sort "$ctl/conffiles" 2>/dev/null)" = "$(printf '%s\n' /etc/default/pelorin-directory /etc/default/pelorin-repeater)" ] ||
  fail "conffiles of pelorin-server: $(cat "$ctl/conffiles" 2>/dev/null)"
for s in postinst prerm postrm; do
  [ -x "$ctl/$s" ] || { fail "pelorin-server has no executable $s"; continue; }
  sh -n "$ctl/$s" || fail "$s is not valid sh"
done

# The scripts against stand-ins that log how the systemd helpers are called.
fake=$work/fake-bin
mkdir -p "$fake"
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
  # Every call succeeds: "was-enabled" answers as on a first installation.
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/calls" >"$fake/$tool"
  chmod 755 "$fake/$tool"
done
# They run in a mount namespace of their own whose /run says that systemd runs, so the start,
# restart and stop branches are taken whatever this machine runs.
booted=(unshare -rm sh -c 'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec "$@"' sh)
"${booted[@]}" true 2>/dev/null || {
  booted=()
  echo "no mount namespace here: the scripts run as this machine is booted"
}
run_script() {  # script, arguments; the helpers' calls go to $work/calls
  : >"$work/calls"
  "${booted[@]}" env PATH="$fake:/usr/bin:/bin" DPKG_ROOT="$work/root" sh "$ctl/$1" "${@:2}" ||
    fail "$1 $* failed"
}
run_script postinst configure
# The pairing key both services read: made once, private, kept on upgrades, gone on purge.
key=$work/root/etc/pelorin/pairing.key
[ "$(stat -c '%s %a' "$key" 2>/dev/null)" = "32 600" ] ||
  fail "postinst made no private 32-byte pairing key: $(stat -c '%s %a' "$key" 2>&1)"
keyBefore=$(od -An -tx1 "$key")
run_script postinst configure 0.0
[ "$(od -An -tx1 "$key")" = "$keyBefore" ] || fail "an upgrade replaced the pairing key"
run_script postinst configure
for unit in pelorin-directory.service pelorin-repeater.service; do
  grep -qx "deb-systemd-helper enable $unit" "$work/calls" ||
    fail "postinst configure does not enable $unit: $(cat "$work/calls")"
done
if [ ${#booted[@]} -gt 0 ] || [ -d /run/systemd/system ]; then
  grep -qx "deb-systemd-invoke start pelorin-directory.service pelorin-repeater.service" "$work/calls" ||
    fail "postinst configure does not start both services: $(cat "$work/calls")"
  run_script postinst configure 0.0
  grep -qx "deb-systemd-invoke restart pelorin-directory.service pelorin-repeater.service" "$work/calls" ||
    fail "an upgrade does not restart both services: $(cat "$work/calls")"
  run_script prerm remove
  grep -qx "deb-systemd-invoke stop pelorin-directory.service pelorin-repeater.service" "$work/calls" ||
    fail "prerm remove does not stop both services: $(cat "$work/calls")"
fi
run_script prerm upgrade 0.2
! grep -q stop "$work/calls" || fail "prerm upgrade stops the services (the new postinst restarts them)"
mkdir -p "$work/root/var/lib/private/pelorin-directory"
run_script postrm purge
[ ! -e "$key" ] && [ ! -e "$work/root/var/lib/private/pelorin-directory" ] ||
  fail "a purge left the pairing key or the directory's data behind"

# --- units: hardened, restarted on failure, started the way the package lays out ---
for unit in pelorin-directory pelorin-repeater; do
  f=$sroot/lib/systemd/system/$unit.service
  for line in Restart=on-failure DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict \
    PrivateTmp=yes ProtectHome=yes WantedBy=multi-user.target; do
    grep -qx "$line" "$f" || fail "$unit.service lacks $line"
  done
  exec=$(sed -n 's/^ExecStart=//p' "$f")
  program=${exec%% *}
  [ "$program" = "/usr/bin/$unit" ] && [ -x "$sroot$program" ] ||
    fail "$unit.service starts $program, which the package does not hold"
  envfile=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$f")
  [ -f "$sroot$envfile" ] || fail "$unit.service reads $envfile, which the package does not hold"
  var=$(grep -o '\$[A-Z_]*' <<<"$exec" | tr -d '$')
  grep -q "^$var=" "$sroot$envfile" || fail "$envfile does not set \$$var that $unit.service uses"
done
grep -qx StateDirectory=pelorin-directory "$sroot/lib/systemd/system/pelorin-directory.service" &&
  grep -q -- '--data /var/lib/pelorin-directory ' "$sroot/lib/systemd/system/pelorin-directory.service" ||
  fail "the directory's data folder is not its StateDirectory"

for unit in pelorin-directory pelorin-repeater; do
  grep -qx "Documentation=man:$unit(1)" "$sroot/lib/systemd/system/$unit.service" &&
    [ -f "$sroot/usr/share/man/man1/$unit.1.gz" ] || fail "$unit.service names no man page of the package"
done

if command -v systemd-analyze >/dev/null; then
  # The units as shipped, but starting the programs where they were unpacked here (systemd
  # checks that they exist), against this machine's own targets.
  mkdir -p "$work/units"
  for unit in pelorin-directory pelorin-repeater; do
    sed "s|^ExecStart=/usr/bin/|ExecStart=$sroot/usr/bin/|" \
      "$sroot/lib/systemd/system/$unit.service" >"$work/units/$unit.service"
  done
  if ! out=$(systemd-analyze verify --man=no "$work/units/pelorin-directory.service" \
      "$work/units/pelorin-repeater.service" 2>&1); then
    fail "systemd-analyze verify: $out"
  elif [ -n "$out" ]; then
    fail "systemd-analyze verify warns: $out"
  fi
else
  echo "systemd-analyze is not installed: the units are not verified by it"
fi

# --- the desktop entry ---
grep -qx "Exec=pelorin" "$croot/usr/share/applications/pelorin.desktop" || fail "the desktop entry does not start pelorin"
grep -qx "Icon=pelorin" "$croot/usr/share/applications/pelorin.desktop" || fail "the desktop entry names another icon"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$croot/usr/share/applications/pelorin.desktop" || fail "the desktop entry is not valid"
fi

# --- lintian: its errors fail, its warnings are shown ---
if command -v lintian >/dev/null; then
  for deb in "$client" "$server"; do
    rc=0
    out=$(lintian --fail-on error "$deb" 2>&1) || rc=$?
    out=$(grep -v 'running with root privileges' <<<"$out" || true)
    if [ "$rc" != 0 ]; then
      fail "lintian $(basename "$deb"):
$out"
    elif [ -n "$out" ]; then
      echo "lintian $(basename "$deb") (not errors):"
      echo "$out"
    fi
  done
else
  echo "lintian is not installed: the packages are not checked by it"
fi

if [ "$failed" = 0 ]; then echo "packages: all checks passed"; fi
exit "$failed"
