#!/usr/bin/env bash
# Builds the system and runs it on a copy of the example device (the copy is kept in
# build/example-root, so the example itself stays as it is). Stop with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DK7_BENCH=OFF >/dev/null
ninja -C "$build"

# K7_EXAMPLE=device-appl runs the example device with the application tables instead.
example=${K7_EXAMPLE:-device}
root=build/example-root
[ "$example" = device ] || root=build/example-$example-root
if [ ! -d "$root" ]; then
  mkdir -p "$root"
  [ -d "examples/$example" ] && cp -a "examples/$example/." "$root/"
fi
export K7_ROOT=$(cd "$root" && pwd)

# The controller's programs and libraries live in \Windows of the root: link the built ones there.
mkdir -p "$K7_ROOT/Windows"
for f in "$build"/tablehost/tablehost "$build"/k7shell/k7shell "$build"/tools/sqlq/sqlq \
         "$build"/platform/libk7plat.so "$build"/k7shell/outside/*.so; do
  [ -e "$f" ] && ln -sf "$(cd "$(dirname "$f")" && pwd)/$(basename "$f")" "$K7_ROOT/Windows/"
done

sqlq=$(cd "$build/tools/sqlq" && pwd)/sqlq
k7sh=$(cd "$build/tools/k7sh" && pwd)/k7sh
cat <<EOT
Starting the controller on the device root $K7_ROOT: the supervisor k7super boots it and
starts the programs listed under HKEY_LOCAL_MACHINE\\Init (the table server tablehost and the
maintenance shell k7shell). Schema and settings: $K7_ROOT/VarnFlash/DBSchema.txt, record files in
VarnFlash/data, debug output in log/ and on this terminal. Reach it from another terminal:

  table server, as a local program over the request driver:
    K7_ROOT=$K7_ROOT $sqlq 'SELECT * FROM Messwert;' '#version'
    K7_ROOT=$K7_ROOT $sqlq            (statements from standard input, one per line)

  table server over TCP on port 5050 (one statement per line ending in CR LF; rows, then an
  empty line):
    nc -C localhost 5050
    then for example:   SELECT Kanal, Wert, Zeit FROM Messwert WHERE Kanal = 2;
    "#x" lists the tables and columns.

  maintenance shell on TCP port 4212 (type "?" for its commands):
    $k7sh localhost

  The TCP ports open once this machine has a network address other than 127.0.0.1.
Stop with Ctrl-C. Start afresh: remove $root.
The example with the application tables (IP setpoints, Datum, REBOOT/RESET/DOWNLOADMODE):
  K7_EXAMPLE=device-appl scripts/run-example.sh

EOT
export K7_DEBUG_STDERR=${K7_DEBUG_STDERR:-1}
exec "$build/tools/k7super/k7super"
