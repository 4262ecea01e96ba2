#!/usr/bin/env bash
# The Debian package as a player and a school get it, on this machine (run as
# root, as CI runs):
#   1. scripts/package.sh packages the build; lintian reports no error; it
#      depends on the exact Qt ABI this machine's Qt libraries provide;
#   2. apt-get installs it with everything it needs; no installed program
#      or module holds a path of the build tree; an upgrade over it
#      restarts a running score service (systemd stood in for by stubs that
#      record what the maintainer scripts ask of it);
#   3. the score server's system service: its command, as installed, on
#      loopback ports with a configuration of the check's own, takes one
#      upload and gives one listing (curl over TLS, the made certificate);
#   4. an ordinary user, made for the check, plays the installed game from
#      the desktop entry's Exec line (play_installed.py: X with a window
#      manager, sound, the web engine's sandbox on); nothing the game started
#      is left and its files lie only in that user's home;
#   5. the user is removed, the package removed (which stops the service)
#      and purged: none of its files is left.
#
#   package_check.sh BUILD_DIR [ARTEFACTS]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: package_check.sh BUILD_DIR [ARTEFACTS]}" && pwd)
artefacts=${2:-$build/package-artefacts}
rm -rf "$artefacts"
mkdir -p "$artefacts"
artefacts=$(cd "$artefacts" && pwd)
chmod 0755 "$artefacts"
player=korvala-player-check
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
ok() { echo "ok   $*"; }

if [ "$(id -u)" != 0 ]; then
  echo "skip: the package check installs a package and makes a user: run it as root"
  exit 77
fi
for tool in apt-get dpkg lintian useradd runuser curl strings; do
  command -v "$tool" >/dev/null || { echo "skip: no $tool"; exit 77; }
done
if dpkg-query -W -f='${Status}' korvala 2>/dev/null | grep -q 'ok installed'; then
  echo "skip: a korvala package is installed already; this check installs and purges its own"
  exit 77
fi

# Everything on the system outside the places that change by themselves:
# what the package, the game and the user leave is compared against it.
system_files() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /var/tmp \
    -o -path /var/cache -o -path /var/log -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /work \
    -o -path /root -o -path "$root" -o -path "$build" -o -path /var/lib/systemd \) -prune -o -print 2>/dev/null |
    # The account files' backups that making and removing a user leaves.
    grep -v -E '^/etc/(passwd|group|shadow|gshadow|subuid|subgid)-$' | sort
}
before_install=$artefacts/files-before-install.txt
system_files > "$before_install"

# 1. The package.
deb=$("$root/scripts/package.sh" --from "$build" | tail -1)
[ -f "$deb" ] && ok "package $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB" || { fail "no package"; exit 1; }
dpkg-deb -f "$deb" Depends > "$artefacts/depends.txt"
echo "     Depends: $(cat "$artefacts/depends.txt")"
lintian --info "$deb" > "$artefacts/lintian.txt" 2>&1
if grep -q '^E:' "$artefacts/lintian.txt"; then fail "lintian reports errors:"; grep '^E:' "$artefacts/lintian.txt"; else ok "lintian: no error"; fi
sed 's/^/     /' "$artefacts/lintian.txt"
# The engine module uses Qt's private interfaces: the package holds only
# with the Qt release it was built against, as this machine's Qt libraries
# name it.
for lib in libqt6core6 libqt6webenginecore6; do
  want=$(dpkg-query -W -f='${Provides}' "$lib" 2>/dev/null | tr ',' '\n' | sed 's/^ *//' | grep -E -- '-abi \(= ' | head -1)
  if [ -z "$want" ]; then
    fail "$lib provides no Qt ABI version here"
  elif sed 's/, /\n/g' "$artefacts/depends.txt" | grep -qxF "$want"; then
    ok "it depends on $want ($lib, as built)"
  else
    fail "it does not depend on $want ($lib, as built)"
  fi
done

# 2. Installed with apt, with what it needs.
dpkg-query -W -f='${Package}\n' | sort > "$artefacts/packages-before.txt"
if DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" > "$artefacts/apt-install.log" 2>&1; then
  ok "apt-get install"
else
  fail "apt-get install"; tail -20 "$artefacts/apt-install.log"; exit 1
fi
dpkg -L korvala | sort > "$artefacts/package-files.txt"
# What apt brought in for it goes again with it.
dpkg-query -W -f='${Package}\n' | sort | comm -13 "$artefacts/packages-before.txt" - > "$artefacts/packages-added.txt"
echo "     apt brought in: $(tr '\n' ' ' < "$artefacts/packages-added.txt")"
unit=/lib/systemd/system/korvala-score-server.service
[ -f "$unit" ] && ok "the service unit is installed" || fail "no $unit"
[ -f /etc/korvala/score-server.conf ] && ok "its configuration is installed" || fail "no /etc/korvala/score-server.conf"
if command -v systemctl >/dev/null && systemctl is-enabled korvala-score-server.service >/dev/null 2>&1; then
  fail "the score server service is enabled by installing"
else
  ok "the service is not enabled"
fi
# Nothing installed points back into this build (a path compiled in, a run
# path, a source file's name), in 8-bit text or in Qt's 16-bit strings.
tree_paths=$(while read -r f; do
  [ -f "$f" ] && ! [ -L "$f" ] && head -c 4 "$f" | grep -q ELF || continue
  { strings -a "$f"; strings -a -e l "$f"; } | grep -F -e "$root" -e "$build" -e "$(cd "$root" && pwd -P)" |
    sed "s|^|$f: |"
done < "$artefacts/package-files.txt" | sort -u)
[ -z "$tree_paths" ] && ok "no installed program or module holds a path of the build tree" \
  || { fail "build-tree paths in the installed files:"; echo "$tree_paths" | head -20 | sed 's/^/     /'; }

# 2b. An upgrade: the package again, one version on, installed over the
# first. systemd does not run here: the maintainer scripts find its folder
# and stubs of its tools on PATH that record every call, as a running
# systemd would take them.
work=$(mktemp -d /tmp/korvala-package-check.XXXXXX)
chmod 0755 "$work"
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: $version+upgrade/" "$work/next/DEBIAN/control"
dpkg-deb --root-owner-group -Znone --build "$work/next" "$work/next.deb" > /dev/null
rm -rf "$work/next"
mkdir -p "$work/stubs"
systemd_calls=$work/systemd-calls.txt
: > "$systemd_calls"
for tool in deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >> %s\n' "$tool" "$systemd_calls" > "$work/stubs/$tool"
  chmod 0755 "$work/stubs/$tool"
done
# The folder by which the scripts tell that systemd runs, made for the
# call only when it is not there.
with_systemd_stubs() {
  local made=()
  [ -d /run/systemd ] || made=(/run/systemd "${made[@]}")
  [ -d /run/systemd/system ] || made=(/run/systemd/system "${made[@]}")
  mkdir -p /run/systemd/system
  PATH="$work/stubs:$PATH" DEBIAN_FRONTEND=noninteractive "$@"
  local status=$?
  [ ${#made[@]} -eq 0 ] || rmdir "${made[@]}"
  return $status
}
if with_systemd_stubs dpkg -i "$work/next.deb" > "$artefacts/dpkg-upgrade.log" 2>&1; then
  ok "an upgrade to $version+upgrade over $version"
else
  fail "the upgrade"; tail -20 "$artefacts/dpkg-upgrade.log"
fi
cp "$systemd_calls" "$artefacts/systemd-calls-upgrade.txt"
echo "     what the upgrade asked of systemd: $(paste -sd';' "$systemd_calls")"
grep -qxF "deb-systemd-invoke try-restart korvala-score-server.service" "$systemd_calls" \
  && ok "the upgrade restarts the score service if it runs" || fail "the upgrade does not restart the score service"
grep -q "deb-systemd-invoke stop" "$systemd_calls" && fail "the upgrade stops the score service" \
  || ok "the upgrade does not stop it"

# 3. The service's command, as installed.
read -r -a command < <(sed -n 's/^ExecStart=//p' "$unit")
conf=$work/score-server.conf
cat > "$conf" <<CONF
[server]
listen = 127.0.0.1
ftp-port = 0
http-port = 0
passive-ports = 61000-61019
folder = $work/server
certificate = $work/server/cert.pem
CONF
for k in "${!command[@]}"; do [ "${command[$k]}" = /etc/korvala/score-server.conf ] && command[$k]=$conf; done
"${command[@]}" > "$work/server.out" 2> "$work/server.err" &
server=$!
ready=""
for _ in $(seq 1 100); do
  ready=$(grep -o 'score server ready ftp=[0-9]* http=[0-9]*' "$work/server.out" 2>/dev/null) && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$ready" ]; then
  fail "the service's command did not start"; cat "$work/server.err"
else
  ok "the service's command: ${command[*]}"
  ftp=$(sed 's/.*ftp=\([0-9]*\).*/\1/' <<<"$ready")
  echo "score 9" > "$work/score"
  url="ftp://korvala:481526@127.0.0.1:$ftp"
  tmp=korvala-upload-0123456789abcdef.part
  if curl -sS --max-time 20 --ssl-reqd --cacert "$work/server/cert.pem" -T "$work/score" \
       -Q "-RNFR $tmp" -Q "-RNTO Korvala/9(Sekolah)(e)(indonesia)" "$url/$tmp" 2> "$work/curl.err"; then
    ok "an upload to it"
  else
    fail "the upload: $(cat "$work/curl.err")"
  fi
  listing=$(curl -sS --max-time 20 --ssl-reqd --cacert "$work/server/cert.pem" --list-only "$url/Korvala/" 2>&1)
  [ "$listing" = "9(Sekolah)(e)(indonesia)" ] && ok "a listing from it" || fail "the listing: $listing"
fi
kill "$server" 2>/dev/null; wait "$server" 2>/dev/null

# 4. An ordinary user plays.
userdel -r "$player" >/dev/null 2>&1
useradd -m -s /bin/bash "$player" || { fail "cannot make the user $player"; exit 1; }
uid=$(id -u "$player")
before_play=$artefacts/files-before-play.txt
system_files > "$before_play"
runtime=$work/runtime-$uid
install -d -m 0700 -o "$player" -g "$player" "$runtime"
# The player keeps its screens where it may write (the checkout may lie in
# a folder only root can enter); they are copied to the artefacts after.
user_artefacts=$work/player
install -d -m 0755 -o "$player" -g "$player" "$user_artefacts"
cp -r "$root/tests/support" "$root/tests/package/play_installed.py" "$work/"
mkdir -p "$work/package" && mv "$work/play_installed.py" "$work/package/"
chmod -R a+rX "$work/support" "$work/package"
runuser -u "$player" -- env -i HOME="/home/$player" USER="$player" LOGNAME="$player" \
  PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games LANG=C.UTF-8 XDG_RUNTIME_DIR="$runtime" \
  /usr/bin/python3 "$work/package/play_installed.py" /usr/share/applications/org.example.Korvala.desktop \
  "$user_artefacts" 2>&1 | tee "$artefacts/play.log" | sed 's/^/     /'
status=${PIPESTATUS[0]}
cp -r "$user_artefacts" "$artefacts/player" 2>/dev/null
case $status in
  0) ok "the player's round trip as $player" ;;
  # Everything it needs is installed by the set-up: a skip here is a failure.
  77) fail "the player's round trip could not run: $(grep -m1 '^skip' "$artefacts/play.log")" ;;
  *) fail "the player's round trip as $player (status $status)" ;;
esac
for _ in $(seq 1 50); do  # up to 10 s for the game's last helpers to end
  left=$(pgrep -u "$player" -a || true)
  [ -z "$left" ] && break
  sleep 0.2
done
[ -z "$left" ] && ok "no process of $player is left" || { fail "processes of $player are left:"; echo "$left"; pkill -9 -u "$player"; }
after_play=$artefacts/files-after-play.txt
system_files > "$after_play"
outside=$(comm -13 "$before_play" "$after_play" | grep -v "^/home/$player\(/\|$\)" || true)
[ -z "$outside" ] && ok "the game's files lie only in the player's home" || { fail "files outside the player's home:"; echo "$outside" | head -20; }
find "/home/$player" -newer "$before_play" -type f | sed "s|^|     made: |" | head -40

# 5. The user goes, the package is removed (which stops the service) and
# purged.
sleep 0.5
userdel -r "$player" > /dev/null 2>&1 || fail "cannot remove the user $player"
: > "$systemd_calls"
with_systemd_stubs dpkg -r korvala > "$artefacts/dpkg-remove.log" 2>&1 || { fail "dpkg -r korvala"; tail -20 "$artefacts/dpkg-remove.log"; }
cp "$systemd_calls" "$artefacts/systemd-calls-remove.txt"
grep -qxF "deb-systemd-invoke stop korvala-score-server.service" "$systemd_calls" \
  && ok "removing the package stops the score service" || fail "removing the package does not stop the score service"
if DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $(cat "$artefacts/packages-added.txt") > "$artefacts/apt-purge.log" 2>&1; then
  ok "apt-get purge"
else
  fail "apt-get purge"; tail -20 "$artefacts/apt-purge.log"
fi
stayed=$(while read -r f; do [ -e "$f" ] && ! [ -d "$f" ] && echo "$f"; done < "$artefacts/package-files.txt")
[ -z "$stayed" ] && ok "none of the package's files is left" || { fail "package files left:"; echo "$stayed"; }
after_purge=$artefacts/files-after-purge.txt
system_files > "$after_purge"
changed=$(comm -3 "$before_install" "$after_purge" || true)
[ -z "$changed" ] && ok "the machine is as it was before the install (outside apt's own records)" \
  || { fail "the machine is not as it was before the install:"; echo "$changed" | head -20 | sed 's/^/     /'; }
rm -rf "$work"

if [ "$failures" -gt 0 ]; then
  echo "$failures package check(s) failed"
  exit 1
fi
echo "the package checks passed"
