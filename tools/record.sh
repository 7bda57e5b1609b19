#!/usr/bin/env bash
# Records the demonstration: the application plays its script through its
# own windows on a private X server (Xvfb, a 1920 x 1080 screen) and records
# it to a QuickTime movie. The other computer of the demonstration is the
# fake core's (build/tandrelle-fake with TDX_FAKE_DEMO=1).
#
#   tools/record.sh FILE.mov
#
# TDX_REC_PASSWORD is the demo account's password (from the environment
# only); TDX_REC_EMAIL, TDX_REC_TOKEN, TDX_REC_ADD, TDX_REC_REMOTE,
# TDX_REC_DUMP and TDX_SHOT_SIZE pass through.
set -euo pipefail
movie=${1:?usage: tools/record.sh FILE.mov}
here=$(cd "$(dirname "$0")/.." && pwd)
program=${TDX_RECORD_PROGRAM:-$here/build/tandrelle-fake}
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (tools/install-deps.sh installs it)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/Projects" "$work/remote"
: >"$work/remote/beach.jpg"
export HOME=$work/home TDX_DATA=$work/data TDX_FAKE_DEMO=1
export TDX_REC_TOKEN=${TDX_REC_TOKEN:-demo} TDX_REC_ADD=${TDX_REC_ADD:-$work/home/Projects}
export TDX_REC_REMOTE=${TDX_REC_REMOTE:-$work/remote/beach.jpg}
export QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software
unset WAYLAND_DISPLAY
case $movie in /*) ;; *) movie=$PWD/$movie ;; esac
exec xvfb-run -a -s "-screen 0 ${TDX_XVFB_SCREEN:-1920x1080x24} -nolisten tcp" \
  dbus-run-session -- "$program" --record "$movie"
