#!/usr/bin/env bash
# The views' QML module passes qmllint without a single warning (no
# unqualified access, no unknown property or type).
set -uo pipefail
qmllint=$1 build=$2 src=$3 qtqml=$4
mapfile -t files < <(cd "$src" && find qml -name '*.qml' | sort)
out=$(cd "$src" && "$qmllint" --bare -I "$build/qml" -I "$qtqml" \
  --resource "$build/app/.rcc/qmake_Tandrelle.qrc" --resource "$build/app/.rcc/tdxapp_raw_qml_0.qrc" \
  "${files[@]}" 2>&1)
status=$?
if [ $status -ne 0 ] || grep -q '^Warning' <<<"$out"; then
  echo "$out"
  echo "qmllint found problems (status $status)"
  exit 1
fi
echo "qmllint: ${#files[@]} files clean"
