#!/usr/bin/env bash
# Runs the key store test against a Secret Service that never answers a
# prompt: the stand-in secret_standin on a private D-Bus session.
# Usage: dbus-run-session -- bash secret_standin.sh KEYSTORE_TEST_BINARY SECRET_STANDIN_BINARY
set -euo pipefail
bin=$1
standin=$2
dir=$(mktemp -d)
pid=
trap 'if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi; rm -rf "$dir"' EXIT
item=device-0123456789abcdef01234567
"$standin" "$dir/answer" "$item" >"$dir/out" 2>"$dir/calls" &
pid=$!
for _ in $(seq 300); do
  grep -q ready "$dir/out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$dir/calls"; exit 1; }
  sleep 0.1
done
grep -q ready "$dir/out" || { echo "the stand-in never owned its name"; cat "$dir/calls"; exit 1; }
status=0
TDX_TEST_STANDIN_ANSWER="$dir/answer" TDX_TEST_STANDIN_ITEM="$item" "$bin" --gtest_filter='KeyStore.SecretServiceThatNeverAnswers' || status=$?
if [ "$status" != 0 ]; then echo "stand-in calls:"; cat "$dir/calls"; fi
exit "$status"
