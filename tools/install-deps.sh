#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need (as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  g++ cmake ninja-build pkg-config ccache ca-certificates \
  libgtest-dev libgmock-dev \
  libgnutls28-dev nettle-dev nlohmann-json3-dev libfmt-dev libicu-dev \
  libngtcp2-dev libngtcp2-crypto-gnutls-dev \
  libssl-dev iproute2 iptables \
  libboost1.74-dev libcurl4-openssl-dev libargon2-dev chromium libsecret-1-dev gnome-keyring dbus libminiupnpc-dev \
  qt6-base-dev qt6-declarative-dev qt6-svg-dev qml6-module-qtquick qml6-module-qtquick-controls \
  qml6-module-qtquick-templates qml6-module-qtquick-layouts qml6-module-qtquick-window \
  qml6-module-qtquick-dialogs qml6-module-qtqml-workerscript fonts-dejavu-core \
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev ffmpeg xvfb xauth \
  qml6-module-qtqml qml6-module-qtqml-models qt6-declarative-dev-tools qt6-svg-dev libqt6svg6 \
  desktop-file-utils dpkg-dev file >/dev/null
