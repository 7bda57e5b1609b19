#!/usr/bin/env bash
# The application driven as a screen reader drives it, over the desktop's
# accessibility bus: a private X server, a private session bus that knows
# only the accessibility bus's launcher (no keyring there to ask a nobody
# for its password), the accessibility bus with its registry, and the real
# application over the real core against tdxservice, with a second computer
# in tdxhost. atspi_e2e.py does the driving.
#
#   atspi_e2e.sh TANDRELLE TDXSERVICE TDXHOST
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --inside ]; then
  for tool in xvfb-run dbus-run-session; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (tools/install-deps.sh installs it)"; exit 1; }
  done
  /usr/bin/python3 -c 'import pyatspi' 2>/dev/null ||
    { echo "python3-pyatspi is missing (tools/install-deps.sh installs it)"; exit 1; }
  launcher=
  for l in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
    [ -x "$l" ] && launcher=$l && break
  done
  [ -n "$launcher" ] || { echo "at-spi-bus-launcher is missing (tools/install-deps.sh installs at-spi2-core)"; exit 1; }

  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/services"
  printf '[D-BUS Service]\nName=org.a11y.Bus\nExec=%s\n' "$launcher" >"$tmp/services/org.a11y.Bus.service"
  cat >"$tmp/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$tmp/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  status=0
  xvfb-run -a -n $((100 + RANDOM % 3000)) -s "-screen 0 1600x1200x24 -nolisten tcp" \
    dbus-run-session --config-file="$tmp/session.conf" -- bash "$0" --inside "$tmp" "$launcher" "$@" || status=$?
  exit "$status"
fi

shift
tmp=$1 launcher=$2 app=$3 service=$4 host=$5
mkdir -p "$tmp/home" "$tmp/config" "$tmp/share" "$tmp/run"
chmod 700 "$tmp/run"
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/share XDG_RUNTIME_DIR=$tmp/run
# The launcher keeps the screen reader's setting in memory, not in the
# user's settings.
export QT_QPA_PLATFORM=xcb GSETTINGS_BACKEND=memory
unset WAYLAND_DISPLAY QT_SCALE_FACTOR TDX_DATA TDX_SERVICE TDX_ACCOUNT

# The accessibility bus, started here rather than on first use so that its
# own failure reads as such; its registry comes on the first call to it.
"$launcher" --launch-immediately >"$tmp/launcher.txt" 2>&1 &
launcher_pid=$!
trap 'kill "$launcher_pid" 2>/dev/null || true' EXIT
for _ in $(seq 300); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.a11y.Bus 2>/dev/null | grep -q "boolean true" && break
  sleep 0.1
done
# What a screen reader says when it starts: the toolkits listen for this.
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set \
  string:org.a11y.Status string:ScreenReaderEnabled variant:boolean:true >/dev/null ||
  { echo "the accessibility bus did not come up"; cat "$tmp/launcher.txt"; exit 1; }

/usr/bin/python3 "$here/atspi_e2e.py" --work "$tmp" --app "$app" --service "$service" --host "$host"
