#!/usr/bin/env bash
# The host program's call and run modes against a fresh data directory.
set -euo pipefail
host=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

out=$("$host" --data "$dir/d" --opt no_listen=true call no_such_method) && fail "unknown method exited 0"
[ "$out" = '{"error":"unknown method no_such_method","ok":false}' ] || fail "unknown method printed: $out"
[ -f "$dir/d/config.json" ] || fail "no config.json"
[ "$(stat -c %a "$dir/d/device.key")" = 600 ] || fail "device.key mode"
grep -q "Tandrelle core started ($dir/d)" "$dir/d/tandrelle.log" || fail "no start line in the log"

out=$("$host" --data "$dir/d" --opt no_listen=true call sign_out) || fail "sign_out exited non-zero"
[ "$out" = '{"ok":true,"result":null}' ] || fail "sign_out printed: $out"

# Folder actions and the snapshot.
mkdir -p "$dir/folder"
out=$("$host" --data "$dir/d" --opt no_listen=true call add_folder path="$dir/folder/") || fail "add_folder: $out"
[ "$out" = '{"ok":true,"result":null}' ] || fail "add_folder printed: $out"
out=$("$host" --data "$dir/d" --opt no_listen=true call check_folder path="$dir/folder/sub")
echo "$out" | grep -q 'That folder is inside \\"folder\\", which is already synced.' || fail "check_folder printed: $out"
out=$("$host" --data "$dir/d" --opt no_listen=true call snapshot)
echo "$out" | grep -q '"label":"folder"' || fail "snapshot lacks the folder: $out"
echo "$out" | grep -q '"status":"Not on any other computer yet"' || fail "snapshot status: $out"
id=$(echo "$out" | grep -o '"folders":\[{"id":"[0-9a-f]*"' | grep -o '[0-9a-f]\{16\}')
out=$("$host" --data "$dir/d" --opt no_listen=true call remove_folder id="$id")
[ "$out" = '{"ok":true,"result":null}' ] || fail "remove_folder printed: $out"
out=$("$host" --data "$dir/d" --opt no_listen=true call join_folder id=nope path="$dir/j") && fail "join_folder exited 0"
[ "$out" = '{"error":"That folder is not offered by any device right now.","ok":false}' ] || fail "join_folder: $out"
out=$("$host" --data "$dir/d" --opt no_listen=true call rename_device name=Studio)
[ "$out" = '{"ok":true,"result":null}' ] || fail "rename_device printed: $out"
out=$("$host" --data "$dir/d" --opt no_listen=true call remove_device id=abcdefghijklmnop) && fail "remove_device exited 0"
[ "$out" = '{"error":"Not signed in.","ok":false}' ] || fail "remove_device printed: $out"

# run mode: text and JSON requests, a change notice, end of input closes.
out=$(printf 'no_such_method a=1\n{"method":"sign_out","params":{}}\n' | "$host" --data "$dir/d" --opt no_listen=true run)
echo "$out" | grep -qx '{"error":"unknown method no_such_method","ok":false}' || fail "run text request: $out"
echo "$out" | grep -qx '{"ok":true,"result":null}' || fail "run JSON request: $out"

# Bytes that are not UTF-8 in options and requests are answered, not fatal.
out=$("$host" --data "$dir/d" --opt no_listen=true --opt name=$'\xff' call sign_out) || fail "bad option bytes: $out"
[ "$out" = '{"ok":true,"result":null}' ] || fail "bad option bytes printed: $out"
out=$(printf 'sign_out \xff\nsign_out\n' | "$host" --data "$dir/d" --opt no_listen=true run) || fail "bad request bytes: $out"
echo "$out" | grep -q '"error":"expected KEY=VALUE, got' || fail "bad request bytes printed: $out"
echo "$out" | grep -qx '{"ok":true,"result":null}' || fail "request after bad bytes: $out"

# SIGTERM ends run mode cleanly.
mkfifo "$dir/in"
"$host" --data "$dir/sig" --opt no_listen=true run <"$dir/in" >"$dir/out" &
pid=$!
exec 3>"$dir/in"
for _ in $(seq 200); do grep -qs "Tandrelle core started" "$dir/sig/tandrelle.log" && break; sleep 0.05; done
kill -TERM $pid
wait $pid || fail "run mode exited non-zero after SIGTERM"
exec 3>&-

# --after-pid waits for that process to end first.
sleep 0.5 & waited=$!
start=$(date +%s%N)
"$host" --data "$dir/d" --opt no_listen=true --after-pid $waited call sign_out >/dev/null
[ $(( ($(date +%s%N) - start) / 1000000 )) -ge 300 ] || fail "--after-pid did not wait"

# An open that fails exits 2 with the error.
mkdir -p "$dir/bad" && echo "garbage" > "$dir/bad/device.key"
out=$("$host" --data "$dir/bad" call sign_out) && fail "bad key exited 0" || rc=$?
[ "$rc" = 2 ] || fail "bad key exit code $rc"
echo "$out" | grep -q '"error":"the device key could not be read' || fail "bad key printed: $out"
echo ok
