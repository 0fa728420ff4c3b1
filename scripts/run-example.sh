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

root=build/example-root
if [ ! -d "$root" ]; then
  mkdir -p "$root"
  [ -d examples/device ] && cp -a examples/device/. "$root/"
fi
export K7_ROOT=$(cd "$root" && pwd)

sqlq=$(cd "$build/tools/sqlq" && pwd)/sqlq
cat <<EOT
Starting the table server tablehost on the device root $K7_ROOT
(schema and settings: $K7_ROOT/VarnFlash/DBSchema.txt, record files in VarnFlash/data,
debug output in log/ and on this terminal). Reach it from another terminal:

  local program, over the request driver:
    K7_ROOT=$K7_ROOT $sqlq 'SELECT * FROM Messwert;' '#version'
    K7_ROOT=$K7_ROOT $sqlq            (statements from standard input, one per line)

  TCP on port 5050 (one statement per line ending in CR LF; rows, then an empty line):
    nc -C localhost 5050
    then for example:   SELECT Kanal, Wert, Zeit FROM Messwert WHERE Kanal = 2;
    "#x" lists the tables and columns; "#end" stops the server.

  The TCP port opens once this machine has a network address other than 127.0.0.1.
Stop with Ctrl-C (or "#end" over TCP). Start afresh: remove $root.

EOT
export K7_DEBUG_STDERR=${K7_DEBUG_STDERR:-1}
exec "$build/tablehost/tablehost"
