#!/usr/bin/env bash
# Runs a test program on a private X server (Xvfb) at twice the pixel scale,
# inside a private session bus: the application's windows then reach a real
# display server, as on a desktop.
set -euo pipefail
program=$1
shift
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (tools/install-deps.sh installs it)"; exit 1; }
export QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=2
unset WAYLAND_DISPLAY
# A server number of its own, away from other runs of the suite.
# TDX_XVFB_SCREEN: the screen's pixels and depth (1600x1200x24 unless set).
exec xvfb-run -a -n $((100 + RANDOM % 3000)) -s "-screen 0 ${TDX_XVFB_SCREEN:-1600x1200x24} -nolisten tcp" \
  dbus-run-session -- "$program" "$@"
