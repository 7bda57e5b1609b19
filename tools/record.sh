#!/usr/bin/env bash
# Records the demonstration: the application plays its script through its
# own windows on a private X server (Xvfb, a 1920 x 1080 screen) and records
# it to a QuickTime movie. The other computer of the demonstration is the
# fake core's (build/tandrelle-fake with TDX_FAKE_DEMO=1); with --real the
# application runs over the real core (build/tandrelle) and build/tdxdemo
# starts tdxservice and a second core in tdxhost that shares a folder with
# the demo account, signed up there with TDX_REC_PASSWORD.
#
#   tools/record.sh [--real] FILE.mov
#
# TDX_REC_PASSWORD is the demo account's password (from the environment
# only); TDX_REC_EMAIL, TDX_REC_TOKEN, TDX_REC_ADD, TDX_REC_REMOTE,
# TDX_REC_DUMP and TDX_SHOT_SIZE pass through.
set -euo pipefail
real=0
if [[ ${1:-} == --real ]]; then
  real=1
  shift
fi
movie=${1:?usage: tools/record.sh [--real] FILE.mov}
here=$(cd "$(dirname "$0")/.." && pwd)
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (tools/install-deps.sh installs it)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/Projects"
export HOME=$work/home TDX_DATA=$work/data
export TDX_REC_ADD=${TDX_REC_ADD:-$work/home/Projects}
if ((real)); then
  [[ -n ${TDX_REC_PASSWORD:-} ]] || { echo "set TDX_REC_PASSWORD to the demo account's password"; exit 1; }
  run=("$here/build/tdxdemo" "${TDX_RECORD_PROGRAM:-$here/build/tandrelle}")
else
  mkdir -p "$work/remote"
  : >"$work/remote/beach.jpg"
  export TDX_FAKE_DEMO=1 TDX_REC_TOKEN=${TDX_REC_TOKEN:-demo}
  export TDX_REC_REMOTE=${TDX_REC_REMOTE:-$work/remote/beach.jpg}
  run=("${TDX_RECORD_PROGRAM:-$here/build/tandrelle-fake}")
fi
export QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software
# The private X server has no file manager or browser: showing a restored
# file opens nothing rather than trying every browser there is.
export BROWSER=true
unset WAYLAND_DISPLAY
case $movie in /*) ;; *) movie=$PWD/$movie ;; esac
# Not exec'd: the work folder goes when the run ends.
status=0
xvfb-run -a -s "-screen 0 ${TDX_XVFB_SCREEN:-1920x1080x24} -nolisten tcp" \
  dbus-run-session -- "${run[@]}" --record "$movie" || status=$?
exit "$status"
