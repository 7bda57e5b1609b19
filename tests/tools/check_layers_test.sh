#!/usr/bin/env bash
# The layer check on scratch trees: a small tree that keeps the rules passes,
# and each way of breaking them, added to a fresh copy, fails with its line.
# usage: check_layers_test.sh SOURCE_DIR
set -euo pipefail
check="$1/tools/check-layers.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# A tree with a sync unit that includes what it may, a facade header above
# it, one known long function on the exceptions list, an application whose
# model includes its client, and tests named after what they test.
base() {
  local t=$1
  mkdir -p "$t"/core/{kit,net/udp,sync,facade} "$t/tools" "$t"/app/{client,model,tests} "$t"/tests/{sync,e2e}
  echo '#pragma once' >"$t/app/client/core.h"
  printf '#pragma once\n#include "app/client/core.h"\n' >"$t/app/model/app_model.h"
  echo '#include "app/model/app_model.h"' >"$t/app/tests/app_model_test.cpp"
  echo '#include "core/sync/engine.h"' >"$t/tests/sync/engine_test.cpp"
  echo '#include "core/sync/engine.h"' >"$t/tests/sync/engine_quic_e2e_test.cpp"
  echo '#include "core/net/udp/quic.h"' >"$t/tests/e2e/quic_netns_test.cpp"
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

# A header of 16 includes fails; listed with its count it passes, and
# growing past the count fails again.
wide() {
  { echo '#pragma once'; for i in $(seq 1 16); do echo "#include <h$i>"; done; } >"$scratch/$1/core/kit/wide.h"
}
base "$scratch/wide-header"
wide wide-header
expect wide-header 1 'core/kit/wide.h: header core/kit/wide.h has 16 includes \(over 15\)'
base "$scratch/wide-listed"
wide wide-listed
echo 'core/kit/wide.h includes 16 the kit in one place' >>"$scratch/wide-listed/tools/size-exceptions.txt"
expect wide-listed 0
echo '#include <h17>' >>"$scratch/wide-listed/core/kit/wide.h"
expect wide-listed 1 'header core/kit/wide.h has 17 includes, past the 16'

# Inside the application the client is below the model; a page may use the
# model, the model no page, and an unknown folder has no place.
base "$scratch/app-upward"
echo '#include "app/model/app_model.h"' >>"$scratch/app-upward/app/client/core.h"
expect app-upward 1 'app/client/core.h: includes app/model/app_model.h \(app/model is not below app/client\)'
base "$scratch/app-pages"
mkdir -p "$scratch/app-pages/app/pages"
echo '#include "app/model/app_model.h"' >"$scratch/app-pages/app/pages/folders_controller.cpp"
expect app-pages 0
echo '#include "app/pages/folders_controller.h"' >>"$scratch/app-pages/app/model/app_model.h"
expect app-pages 1 'app/model/app_model.h: includes app/pages/folders_controller.h \(app/pages is not below app/model\)'
base "$scratch/app-unknown"
mkdir -p "$scratch/app-unknown/app/extras"
echo '#include "app/client/core.h"' >"$scratch/app-unknown/app/extras/more.cpp"
expect app-unknown 1 'app/extras/more.cpp: includes app/client/core.h \(app/extras or app/client has no place'

# A test named after nothing in its layer fails; so does one whose name only
# matches code of another layer.
base "$scratch/test-name"
echo '' >"$scratch/test-name/tests/sync/durable_e2e_test.cpp"
expect test-name 1 'tests/sync/durable_e2e_test.cpp: names no code under core/sync'
base "$scratch/test-layer"
echo '' >"$scratch/test-layer/tests/sync/quic_test.cpp"
expect test-layer 1 'tests/sync/quic_test.cpp: names no code under core/sync'

exit $((failures > 0))
