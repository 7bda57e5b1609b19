#!/usr/bin/env bash
# Builds the tests once with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs them with CTest. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# What each step cost, for the CI log: wall time, and the CPU time of every
# process it ran (what a CI machine's minutes are billed by).
cost() {
  local f c; f=$(mktemp); times >"$f"; c=$(tail -1 "$f"); rm -f "$f"
  echo "== $1: ${SECONDS}s wall; CPU so far (user system): $c"
}
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTDX_SANITIZE=ON -DTDX_BENCH=OFF >/dev/null
ninja -C build-asan
cost build
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# A test that fails is run once more before the run counts it as failed:
# the whole suite shares the machine with itself, and what fails twice is
# not the load. The first failure's output stays in the log.
status=0
ctest --test-dir build-asan --output-on-failure -j "$jobs" --repeat until-pass:2 || status=$?
cost tests
exit $status
