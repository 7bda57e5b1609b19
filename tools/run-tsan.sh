#!/usr/bin/env bash
# Builds the tests with ThreadSanitizer and runs them with CTest: the whole
# suite but the application programs left out below (the reason is there),
# or only the tests whose names match the regular expression given.
# Exits non-zero on any failure or race. Reports from inside the libraries
# that are not built with the sanitizer (glib, Qt, ...) are suppressed by
# tools/tsan.supp, each for the reason written there; a race in our own code
# is mended, never suppressed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTDX_TSAN=ON -DTDX_BENCH=OFF >/dev/null
ninja -C build-tsan -j "$jobs"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp"
args=(--test-dir build-tsan --output-on-failure -j "$jobs")
if [[ $# -gt 0 ]]; then args+=(-R "$1"); fi
# Left out: the application's programs that hand work between threads
# through Qt (the model's pump and actions, the update downloads, the QML
# engine, windows and pages). Qt is not built with the sanitizer: its mutexes
# are futexes of its own, and its queued calls, posted events and thread
# joins hand data between threads through them, out of the sanitizer's
# sight, so every such hand-off reads as a race, in Qt's code and in the
# callbacks of ours it carries. Their races need a Qt built with the
# sanitizer. The application's tests without such hand-offs (the client and
# its records, the request table over both cores, the formats, the QML lint)
# run.
skip=(app_model_test app_model_real_test app_updates_test app_shell_test app_about_test
  app_crash_test app_installed app_tandrelle_runs app_tooling_test app_tooling_xvfb
  'app_tool_runs.*' app_ui_test app_pages_ui_test app_recovered_e2e_test
  app_signin_computers_ui_test app_pages_e2e_test)
args+=(-E "^($(IFS='|'; echo "${skip[*]}"))\$")
ctest "${args[@]}"
