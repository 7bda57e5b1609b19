#!/usr/bin/env bash
# Fails when a file of the core includes a layer above its own. The order is
# the build's: kit < id < folder, net < service < sync < facade < bridge < cabi;
# folder and net are side by side and never include each other. The desktop
# application sees only the C interface.
#
# A project header is included one way, quoted from the top of the tree
# ("core/sync/engine.h"): an include written relative to the including file
# ("../sync/engine.h") or in angle brackets (<core/sync/engine.h>) is refused,
# and is checked for its layer like any other. The sync layer reaches the
# network only through the few net headers on its allow-list below.
#
# Inside the application the same holds between its folders: the client is
# below support, support below the model, the model below the pages, and the
# pages below the shell and the tooling (the fake core stands beside the
# client, the packaging's tools beside the shell).
#
# Size is a signal too: a function past 100 lines, a header past 500 lines
# or a header with more than 15 includes fails unless
# tools/size-exceptions.txt lists it, with the size it may have and why it
# is there.
#
# Tests are named after the code they test: the name before "_test", or a
# leading part of it that ends at an underscore, names a file or folder of
# the code the test's folder covers (tests/<layer>/ the layer, tests/e2e/
# the core, the tools and the test support, tests/tools/ the tools and the
# top-level build, app/tests/ the application).
set -euo pipefail
root=${1:-$(dirname "$0")/..}
here=$(cd "$(dirname "$0")" && pwd)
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
# The net headers the sync layer may include: links and the host interface
# the engine implements, and the transports the engine starts and wires.
sync_net_allowed=" core/net/link.h core/net/host.h core/net/hub.h core/net/connector.h core/net/lan.h "
sync_net_allowed+=" core/net/portmap/portmap.h core/net/udp/udpnet.h core/net/relay/splice.h core/net/relay/bufconn.h core/net/path_sources.h "
# Rank of each application folder: a file includes only its own rank or below.
declare -A app_rank=([fake]=1 [client]=1 [support]=2 [model]=3 [pages]=4 [shell]=5 [tooling]=5 [packaging]=5)
max_function_lines=100
max_header_lines=500
max_header_includes=15
exceptions_file=tools/size-exceptions.txt

# Sets layer_of to the layer of a path from the top of the tree, or "".
layer_of() {
  case "$1" in
    core/*/*) layer_of=${1#core/}; layer_of=${layer_of%%/*} ;;
    bridge/*) layer_of=bridge ;;
    cabi/*) layer_of=cabi ;;
    app/*) layer_of=app ;;
    *) layer_of="" ;;
  esac
}

# The path from the top of the tree of dir/rel, with "." and ".." resolved;
# empty when it leaves the tree.
normalize() {
  local -a parts=() out=()
  local p
  IFS=/ read -ra parts <<<"$1"
  for p in "${parts[@]}"; do
    case "$p" in
      "" | .) ;;
      ..) ((${#out[@]} > 0)) || return 0; unset 'out[${#out[@]}-1]' ;;
      *) out+=("$p") ;;
    esac
  done
  local IFS=/
  echo "${out[*]}"
}

status=0
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files=$(git ls-files -co --exclude-standard core bridge cabi app | grep -E '\.(h|hpp|cpp|c)$' || true)
else
  files=$(find core bridge cabi app -type f 2>/dev/null | grep -E '\.(h|hpp|cpp|c)$' | sort || true)
fi
while IFS= read -r file; do
  [[ -n "$file" ]] || continue
  # The application's tests, like tests/, may reach into the core for their hooks.
  [[ "$file" == app/tests/* ]] && continue
  layer_of "$file"
  layer=$layer_of
  [[ -n "$layer" ]] || continue
  [[ -n "${allowed[$layer]:-}" ]] || { echo "$file: unknown layer $layer"; status=1; continue; }
  dir=${file%/*}
  while IFS=$'\t' read -r kind inc; do
    target_path=""
    if [[ "$kind" == quote ]]; then
      case "$inc" in
        core/* | bridge/* | cabi/* | app/*) target_path=$inc ;;
        *)
          # Quoted includes are looked up beside the including file first.
          if [[ -e "$dir/$inc" ]]; then
            target_path=$(normalize "$dir/$inc")
            layer_of "$target_path"
            if [[ -n "$layer_of" ]]; then
              echo "$file: includes \"$inc\" written relative; write \"$target_path\""
              status=1
            fi
          fi
          ;;
      esac
    else
      case "$inc" in
        core/* | bridge/* | cabi/* | app/*)
          target_path=$inc
          echo "$file: includes <$inc> in angle brackets; write \"$inc\""
          status=1
          ;;
      esac
    fi
    [[ -n "$target_path" ]] || continue
    layer_of "$target_path"
    target=$layer_of
    [[ -n "$target" ]] || continue
    if [[ " ${allowed[$layer]} " != *" $target "* ]]; then
      echo "$file: includes $target_path (layer $target is not below $layer)"
      status=1
    elif [[ "$layer" == sync && "$target" == net && "$sync_net_allowed" != *" $target_path "* ]]; then
      echo "$file: includes $target_path (not a net header the sync layer may use)"
      status=1
    elif [[ "$layer" == app && "$target" == app ]]; then
      from=${file#app/}; from=${from%%/*}
      to=${target_path#app/}; to=${to%%/*}
      if [[ -z "${app_rank[$from]:-}" || -z "${app_rank[$to]:-}" ]]; then
        echo "$file: includes $target_path (app/$from or app/$to has no place in the application's order)"
        status=1
      elif ((app_rank[$to] > app_rank[$from])); then
        echo "$file: includes $target_path (app/$to is not below app/$from)"
        status=1
      fi
    fi
  done < <(sed -n -e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/quote\t\1/p' \
                  -e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<\([^>]*\)>.*/angle\t\1/p' "$file")
done <<<"$files"

# Sizes: the code itself, not its tests.
sized=$(grep -vE '(^|/)tests/|_test\.(cpp|h)$' <<<"$files" || true)
if [[ -n "$sized" ]]; then
  declare -A excepted=() seen=()
  if [[ -f "$exceptions_file" ]]; then
    while read -r path what lines _; do
      [[ -z "$path" || "$path" == \#* ]] && continue
      excepted["$path $what"]=$lines
    done <"$exceptions_file"
  fi
  check_size() {  # where, path, what, size, limit, noun, unit
    local key="$2 $3" allowed_size unit=${7:-lines} verb=is
    [[ "$unit" == lines ]] || verb=has
    allowed_size=${excepted[$key]:-}
    seen[$key]=1
    if [[ -z "$allowed_size" ]]; then
      echo "$1: $6 $verb $4 $unit (over $5); split it, or list it in tools/size-exceptions.txt with why"
      status=1
    elif (($4 > allowed_size)); then
      echo "$1: $6 $verb $4 $unit, past the $allowed_size its entry in tools/size-exceptions.txt allows"
      status=1
    fi
  }
  while IFS=$'\t' read -r path line name lines; do
    ((lines > max_function_lines)) || continue
    check_size "$path:$line" "$path" "$name" "$lines" "$max_function_lines" "function $name"
  done < <(xargs -d '\n' awk -f "$here/function-sizes.awk" <<<"$sized")
  while read -r lines path; do
    [[ "$path" == total ]] && continue
    ((lines > max_header_lines)) || continue
    check_size "$path" "$path" header "$lines" "$max_header_lines" "header $path"
  done < <(grep -E '\.(h|hpp)$' <<<"$sized" | xargs -r -d '\n' wc -l)
  while IFS= read -r path; do
    count=$(grep -cE '^[[:space:]]*#[[:space:]]*include' "$path" || true)
    ((count > max_header_includes)) || continue
    check_size "$path" "$path" includes "$count" "$max_header_includes" "header $path" includes
  done < <(grep -E '\.(h|hpp)$' <<<"$sized")
  for key in "${!excepted[@]}"; do
    [[ -n "${seen[$key]:-}" ]] || echo "note: tools/size-exceptions.txt lists $key, which is no longer over its limit"
  done
fi
# Test names. A name is compared with case, "_" and "-" left out, so
# "check_layers" names check-layers.sh and "root_view" RootView.qml.
# Sets squashed (a variable, not output: a subshell for each of the
# thousands of names took most of the check's time).
squash() { local n=${1,,}; n=${n//_/}; squashed=${n//-/}; }
declare -A code_names=()
# Adds the names of the files and folders under each folder given, and the
# folders' own (or a file's own name), to the set for scope.
note_code() {
  local scope=$1 dir f n
  shift
  for dir in "$@"; do
    if [[ -f "$dir" ]]; then n=${dir##*/}; squash "${n%%.*}"; code_names["$scope $squashed"]=1; continue; fi
    [[ -d "$dir" ]] || continue
    squash "${dir##*/}"
    code_names["$scope $squashed"]=1
    while IFS= read -r f; do
      n=${f##*/}
      [[ -d "$f" ]] || n=${n%%.*}
      squash "$n"
      code_names["$scope $squashed"]=1
    done < <(find "$dir" -mindepth 1 \( -path app/tests -o -name build\* \) -prune -o -print)
  done
}
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  tests=$(git ls-files -co --exclude-standard tests app/tests | grep -E '_test\.(cpp|c|sh)$' || true)
else
  tests=$(find tests app/tests -type f 2>/dev/null | grep -E '_test\.(cpp|c|sh)$' | sort || true)
fi
declare -A scoped=()
while IFS= read -r test; do
  [[ -n "$test" ]] || continue
  case "$test" in
    app/tests/*) scope=app; dirs=(app) ;;
    tests/e2e/*) scope=e2e; dirs=(core bridge cabi tools tests/support) ;;
    tests/tools/*) scope=tools; dirs=(tools CMakeLists.txt) ;;
    tests/*/*) scope=${test#tests/}; scope=${scope%%/*}; dirs=("core/$scope") ;;
    *) continue ;;
  esac
  [[ -n "${scoped[$scope]:-}" ]] || { note_code "$scope" "${dirs[@]}"; scoped[$scope]=1; }
  name=${test##*/}
  name=${name%_test.*}
  found=""
  rest=$name
  while :; do
    squash "$rest"
    if [[ -n "${code_names["$scope $squashed"]:-}" ]]; then found=$rest; break; fi
    [[ "$rest" == *_* ]] || break
    rest=${rest%_*}
  done
  if [[ -z "$found" ]]; then
    echo "$test: names no code under ${dirs[*]}; name a test after the file or folder it tests (\"<name>_test\" or \"<name>_<what>_test\")"
    status=1
  fi
done <<<"$tests"
exit $status
