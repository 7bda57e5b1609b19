#!/usr/bin/env bash
# ThreadSanitizer run of the concurrency tests (the kit, the core's open and
# close cycles, the links). Run it after changing any of them.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTDX_TSAN=ON -DTDX_BENCH=OFF >/dev/null
ninja -C build-tsan
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --test-dir build-tsan --output-on-failure -j "$(nproc)" -R "${1:-Kit|Signal|Slot|Timer|Context|TaskGroup|Stream|Cabi|Lifecycle|Tls}"
