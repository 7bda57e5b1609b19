#!/usr/bin/env bash
# The layer check on scratch trees: a small tree that keeps the rules passes,
# and each way of breaking them, added to a fresh copy, fails with its line.
# usage: layer_check_test.sh SOURCE_DIR
set -euo pipefail
check="$1/tools/check-layers.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# A tree with a sync unit that includes what it may, a facade header above
# it, and one known long function on the exceptions list.
base() {
  local t=$1
  mkdir -p "$t"/core/{kit,net/udp,sync,facade} "$t/tools"
  echo '#pragma once' >"$t/core/kit/clock.h"
  echo '#pragma once' >"$t/core/net/link.h"
  echo '#pragma once' >"$t/core/net/udp/quic.h"
  echo '#pragma once' >"$t/core/facade/app.h"
  printf '#pragma once\n#include "core/kit/clock.h"\n#include "core/net/link.h"\n' >"$t/core/sync/engine.h"
  {
    echo '#include "core/sync/engine.h"'
    echo '#include <vector>'
    echo 'namespace tdx {'
    echo 'int known() {'
    for i in $(seq 1 110); do echo "  int v$i = $i;  // a { in a comment"; done
    echo '  return 0;'
    echo '}'
    echo '}  // namespace tdx'
  } >"$t/core/sync/engine.cpp"
  printf 'core/sync/engine.cpp known 113 a table read as one\n' >"$t/tools/size-exceptions.txt"
}

# Expects the check on tree to exit with want (0 or 1) and, when failing, to
# name the fault.
expect() {
  local name=$1 want=$2 pattern=${3:-} out rc=0
  out=$(bash "$check" "$scratch/$name" 2>&1) || rc=$?
  if [[ $rc -ne $want ]]; then
    echo "FAIL $name: exit $rc, expected $want"; echo "$out"; failures=$((failures + 1)); return
  fi
  if [[ -n "$pattern" ]] && ! grep -qE "$pattern" <<<"$out"; then
    echo "FAIL $name: no line matches /$pattern/"; echo "$out"; failures=$((failures + 1)); return
  fi
  echo "ok   $name"
}

base "$scratch/clean"
expect clean 0

base "$scratch/relative"
echo '#include "../facade/app.h"' >>"$scratch/relative/core/sync/engine.h"
expect relative 1 'core/sync/engine.h: includes "\.\./facade/app\.h" written relative'
grep -q 'includes core/facade/app.h (layer facade is not below sync)' <(bash "$check" "$scratch/relative" || true) ||
  { echo "FAIL relative: the upward layer is not named"; failures=$((failures + 1)); }

base "$scratch/angle"
echo '#include <core/facade/app.h>' >>"$scratch/angle/core/sync/engine.cpp"
expect angle 1 'includes core/facade/app.h \(layer facade is not below sync\)'

base "$scratch/sync-net"
echo '#include "core/net/udp/quic.h"' >>"$scratch/sync-net/core/sync/engine.h"
expect sync-net 1 'core/sync/engine.h: includes core/net/udp/quic.h \(not a net header the sync layer may use\)'

base "$scratch/long-function"
{
  echo 'namespace tdx {'
  echo 'void Engine::grown(int a,'
  echo '                   int b) const {'
  for i in $(seq 1 117); do echo "  if (a > $i) { b += \"}\"[0] + '{'; }"; done
  echo '}'
  echo '}  // namespace tdx'
} >"$scratch/long-function/core/sync/grown.cpp"
expect long-function 1 'core/sync/grown.cpp:2: function Engine::grown is 120 lines'

base "$scratch/exception-grew"
sed -i 's/  return 0;/  int more = 0;\n  return more;/' "$scratch/exception-grew/core/sync/engine.cpp"
expect exception-grew 1 'function known is 114 lines, past the 113'

base "$scratch/long-header"
{ echo '#pragma once'; for i in $(seq 1 520); do echo "// line $i"; done; } >"$scratch/long-header/core/kit/big.h"
expect long-header 1 'core/kit/big.h: header core/kit/big.h is 521 lines'

exit $((failures > 0))
