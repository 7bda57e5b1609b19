#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running every
# program need (as root), on a machine that has nothing but a minimal root.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# Build: compilers, the libraries and Qt's headers and tools.
build=(g++ cmake ninja-build pkg-config ccache ca-certificates
  libgtest-dev libgmock-dev
  libgnutls28-dev nettle-dev nlohmann-json3-dev libfmt-dev libicu-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libssl-dev
  libboost1.74-dev libcurl4-openssl-dev libargon2-dev libsecret-1-dev libminiupnpc-dev
  qt6-base-dev qt6-declarative-dev qt6-declarative-dev-tools qt6-svg-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev)
# What the application loads at run time: its QML modules (Qt's own folder
# dialog, used where the desktop has no native one, needs the folder list
# model), the SVG plugins and a font.
run=(qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtquick-dialogs
  qml6-module-qt-labs-folderlistmodel libqt6svg6 fonts-dejavu-core)
# Tests: namespaces and the NAT lab, a display server with software OpenGL
# (the scene graph's own text drawing), session buses, the
# Secret Service, the accessibility bus, the browser for the sign-in test,
# the movie checks, the installed layout and package, and the locale sources
# the formatting tests compile their locales from.
tests=(iproute2 iptables procps
  xvfb xauth libgl1-mesa-dri dbus dbus-x11 gnome-keyring
  at-spi2-core python3-pyatspi
  chromium ffmpeg
  desktop-file-utils dpkg-dev file
  locales)
apt-get install -y -qq --no-install-recommends "${build[@]}" "${run[@]}" "${tests[@]}" >/dev/null
