#!/usr/bin/env bash
# The program a user starts, run headless on the real core: it comes up and
# opens the core, a second start hands over to it and ends, and a polite
# signal ends it cleanly with the core closed.
set -euo pipefail
app=$1
tmp=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/config" "$tmp/share" "$tmp/run"
chmod 700 "$tmp/run"
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/share XDG_RUNTIME_DIR=$tmp/run
export TDX_NO_LISTEN=1 QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software
unset TDX_DATA TDX_SERVICE
log=$tmp/share/Tandrelle/tandrelle.log

"$app" >"$tmp/out.txt" 2>&1 &
pid=$!
for _ in $(seq 600); do
  grep -q "Tandrelle core started" "$log" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { echo "tandrelle ended early"; cat "$tmp/out.txt"; exit 1; }
  sleep 0.1
done
grep -q "Tandrelle core started" "$log" || { echo "the core did not open"; cat "$tmp/out.txt"; exit 1; }

# A second start finds the first and ends at once.
timeout 30 "$app" >>"$tmp/out.txt" 2>&1 || { echo "the second start did not hand over"; exit 1; }
kill -0 "$pid" || { echo "the first copy is gone"; exit 1; }

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
if [ "$status" -ne 0 ]; then
  echo "tandrelle ended with status $status"
  cat "$tmp/out.txt"
  exit 1
fi
echo "ok"
