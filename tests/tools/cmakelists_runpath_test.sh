#!/usr/bin/env bash
# Every program and library of the build tree finds its libraries only where
# its search path names an absolute folder or one beside itself: an empty
# entry, or any other relative one, is searched in the folder the program is
# started from.
#   cmakelists_runpath_test.sh BUILD_DIR
set -euo pipefail
build=$1
checked=0 bad=0
while IFS= read -r -d '' f; do
  head -c 4 "$f" 2>/dev/null | grep -q $'\x7fELF' || continue
  path=$(readelf -d "$f" 2>/dev/null | sed -n 's/.*(R\(UN\)\?PATH).*\[\(.*\)\]$/\2/p')
  [ -n "$path" ] || continue
  checked=$((checked + 1))
  IFS=: read -ra entries <<<"$path:"
  # An empty string at the start, the end or between two colons.
  if [[ "$path" == :* || "$path" == *: || "$path" == *::* ]]; then
    echo "$f: empty entry in [$path]"
    bad=1
    continue
  fi
  for e in "${entries[@]}"; do
    [[ "$e" == /* || "$e" == '$ORIGIN' || "$e" == '$ORIGIN/'* ]] || { echo "$f: relative entry \"$e\" in [$path]"; bad=1; }
  done
done < <(find "$build" -maxdepth 4 -type f \( -perm -u+x -o -name '*.so*' \) -not -path '*/CMakeFiles/*' -print0)
[ "$checked" -gt 0 ] || { echo "no program with a search path under $build"; exit 1; }
[ "$bad" -eq 0 ] || exit 1
echo "ok: $checked search paths"
