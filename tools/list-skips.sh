#!/usr/bin/env bash
# Lists the tests of the last CTest run in BUILD_DIR that skipped, each with
# the reason it gave: GoogleTest's skips inside a test program from CTest's
# log, and the scripts that ended with CTest's skip code from CTest's own
# output (CTEST_OUTPUT, when given).
#   list-skips.sh BUILD_DIR [CTEST_OUTPUT]
set -euo pipefail
log=$1/Testing/Temporary/LastTest.log
[ -f "$log" ] || { echo "no test log in $1"; exit 1; }
awk '
  /^[0-9]+\/[0-9]+ Test: / { test = $3 }
  /: Skipped$/ { want = 1; next }
  want && NF { reason = $0; want = 0; next }
  /^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$/ {
    line = test ": " $4 " (" reason ")"
    if (!(line in seen)) { seen[line] = 1; print line }
    reason = ""
  }
' "$log"
if [ -n "${2:-}" ]; then
  grep -E '\*\*\*Skipped' "$2" | sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .*/\1: skipped by its script/' | sort -u
fi
