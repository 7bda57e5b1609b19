#!/usr/bin/env bash
# Screenshots of every page in both looks at twice the pixel scale: runs the
# application in screenshot mode on a private X server (Xvfb) whose screen is
# a HiDPI display, so the pictures come out at 2x.
#
#   tools/shots.sh OUTDIR [PROGRAM]
#
# PROGRAM is build/tandrelle unless given (build/tandrelle-fake shows the
# fake core's state: TDX_FAKE_STATE names a snapshot file). The data
# directory is the user's unless TDX_DATA is set. TDX_SHOT_WAIT, TDX_SHOT_SIZE
# and TDX_SHOT_NAME pass through.
set -euo pipefail
out=${1:?usage: tools/shots.sh OUTDIR [PROGRAM]}
program=${2:-$(dirname "$0")/../build/tandrelle}
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (tools/install-deps.sh installs it)"; exit 1; }
export QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=2
unset WAYLAND_DISPLAY
exec xvfb-run -a -s "-screen 0 ${TDX_XVFB_SCREEN:-2400x1600x24} -nolisten tcp" \
  dbus-run-session -- "$program" --snapshot "$out"
