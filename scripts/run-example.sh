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

if [ ! -x "$build/tablehost/tablehost" ]; then
  echo "tablehost: not available yet (the table server is still being built)."
  exit 0
fi
exec "$build/tablehost/tablehost"
