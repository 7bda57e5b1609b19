#!/usr/bin/env bash
# Runs the key store tests against a real Secret Service: gnome-keyring in a
# private D-Bus session with a throw-away home and keyring.
# Usage: dbus-run-session -- bash secret_service.sh KEYSTORE_TEST_BINARY
set -euo pipefail
bin=$1
home=$(mktemp -d)
trap 'kill "${GNOME_KEYRING_PID:-}" 2>/dev/null || true; rm -rf "$home"' EXIT
export HOME=$home XDG_RUNTIME_DIR=$home/run XDG_DATA_HOME=$home/data
mkdir -m 700 -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME"
eval "$(printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL GNOME_KEYRING_PID
TDX_TEST_SECRET_SERVICE=1 "$bin" --gtest_filter='KeyStore.RealSecretService'
