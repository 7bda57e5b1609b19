#!/usr/bin/env bash
# Fails when a file of the core includes a layer above its own. The order is
# the build's: kit < id < folder, net < service < sync < facade < bridge < cabi;
# folder and net are side by side and never include each other. The desktop
# application sees only the C interface.
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"
declare -A allowed=(
  [kit]="kit"
  [id]="kit id"
  [folder]="kit id folder"
  [net]="kit id net"
  [service]="kit id net service"
  [sync]="kit id folder net service sync"
  [facade]="kit id folder net service sync facade"
  [bridge]="kit id folder net service sync facade bridge"
  [cabi]="bridge cabi"
  [app]="cabi app"
)
status=0
while IFS= read -r file; do
  case "$file" in
    core/*) layer=$(cut -d/ -f2 <<<"$file") ;;
    bridge/*) layer=bridge ;;
    cabi/*) layer=cabi ;;
    app/*) layer=app ;;
    *) continue ;;
  esac
  [[ -n "${allowed[$layer]:-}" ]] || { echo "$file: unknown layer $layer"; status=1; continue; }
  while IFS= read -r inc; do
    case "$inc" in
      core/*) target=$(cut -d/ -f2 <<<"$inc") ;;
      bridge/*) target=bridge ;;
      cabi/*) target=cabi ;;
      app/*) target=app ;;
      *) continue ;;
    esac
    if [[ " ${allowed[$layer]} " != *" $target "* ]]; then
      echo "$file: includes $inc (layer $target is not below $layer)"
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files -co --exclude-standard core bridge cabi app | grep -E '\.(h|hpp|cpp|c)$')
exit $status
