#!/usr/bin/env bash
# The test command: installs what is missing, then configures, builds and runs every test:
# a release build with warnings as errors, the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer, each fuzz target
# briefly on its seed corpus, and each benchmark once as a smoke run.
#   VX_QUICK=1 scripts/test.sh    only the release build and its tests
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh

jobs=$(nproc)
build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -Wno-dev "$@" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs"
}
mkdir -p build

# Tests run with HOME pointed at a scratch folder, so that nothing of the user's is touched.
scratch=$(mktemp -d /tmp/tidewater-tests.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export HOME=$scratch/home XDG_DATA_HOME=$scratch/home/.local/share
mkdir -p "$HOME"

echo "== release build"
build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_WERROR=ON
ctest --test-dir build/release -j "$jobs" --output-on-failure --no-tests=error

[ "${VX_QUICK:-0}" = 1 ] && exit 0

echo "== benchmarks, once each"
for b in build/release/bench/*Bench; do
  [ -x "$b" ] || continue
  "$b" --benchmark_min_time=0.001 > "$b.smoke.log" 2>&1 || { cat "$b.smoke.log"; exit 1; }
done

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
build build/asan -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=address,undefined -DVX_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure --no-tests=error

echo "== ThreadSanitizer"
# The tests whose code runs on several threads at once.
tsan_tests='^(Dispatch|VXLog|FramedConnection|NetLinux|LocalIPC|Askpass|MainQueueWatchdog|SessionSecurityThreads|CryptoThreads)'
build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_SANITIZE=thread -DVX_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan -j "$jobs" --output-on-failure -R "$tsan_tests" --no-tests=error

echo "== fuzz targets"
if command -v clang++ > /dev/null; then
  CC=clang CXX=clang++ build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_FUZZ=ON -DVX_BENCH=OFF -DBUILD_TESTING=OFF
  for f in build/fuzz/fuzz/*Fuzz; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus=$root/fuzz/corpus/$name
    work=$scratch/fuzz/$name
    mkdir -p "$work"
    [ -d "$corpus" ] && cp -r "$corpus/." "$work/"
    echo "-- $name"
    "$f" -max_total_time="${VX_FUZZ_SECONDS:-20}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "$work" \
      > "$scratch/$name.log" 2>&1 || { tail -n 60 "$scratch/$name.log"; exit 1; }
  done
fi
echo "all test stages passed"
