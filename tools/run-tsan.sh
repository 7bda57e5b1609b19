#!/usr/bin/env bash
# Builds the tests with ThreadSanitizer and runs them with CTest: the whole
# suite, or only the tests whose names match the regular expression given.
# Exits non-zero on any failure or race. Reports from inside the libraries
# that are not built with the sanitizer (glib, Qt, ...) are suppressed by
# tools/tsan.supp, each for the reason written there; a race in our own code
# is mended, never suppressed. Where our own work crosses threads through
# Qt, app/support/handoff.h tells the sanitizer of the hand-off.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTDX_TSAN=ON -DTDX_BENCH=OFF >/dev/null
ninja -C build-tsan -j "$jobs"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp"
args=(--test-dir build-tsan --output-on-failure -j "$jobs")
if [[ $# -gt 0 ]]; then args+=(-R "$1"); fi
ctest "${args[@]}"
