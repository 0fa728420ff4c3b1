#!/usr/bin/env bash
# Installs what is missing (Debian packages, only when missing), builds the project with the address
# and undefined-behaviour sanitizers and runs all tests. Usage: scripts/test.sh [ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
          libsqlite3-dev python3 iproute2 util-linux procps socat tshark netcat-openbsd)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
build=build/asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Asan >/dev/null
ninja -C "$build"

# Fuzz targets: libFuzzer needs clang; they get their own build and run briefly.
fuzzbuild=build/fuzz
if [ -f fuzz/CMakeLists.txt ]; then
  cmake -S . -B "$fuzzbuild" -G Ninja -DCMAKE_BUILD_TYPE=Asan -DK7_FUZZ=ON -DK7_BENCH=OFF \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  ninja -C "$fuzzbuild" fuzzers
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 900 "$@" || status=$?
if [ -f fuzz/CMakeLists.txt ]; then
  ctest --test-dir "$fuzzbuild" -L fuzz -j "$jobs" --output-on-failure --timeout 900 || status=$?
fi
exit $status
