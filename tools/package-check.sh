#!/usr/bin/env bash
# The Debian package as a user gets it, on machines that have nothing else:
# in a new Debian 12 root (../shared/tools/fresh-ci.sh, on the committed
# state of this project) the package is built from a Release build; then, in
# a second new root made from the same minimal base, it is installed with
# apt-get and its own dependencies alone (no recommended packages), the
# installed program is started under Xvfb with a preloaded probe that asks
# for "Add Folder", and the check fails when the folder dialog does not open
# or Qt reports a module it could not load. Prints everything the installed
# program printed. As root:
#   bash tools/package-check.sh
# (--build and --installed DIR are its steps inside the roots.)
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "FAIL: $*"; exit 1; }
export DEBIAN_FRONTEND=noninteractive

case "${1:-}" in
"")
  base=${FRESH_CACHE:-/var/cache/fresh-ci}/bookworm-minbase.tar
  [ -s "$base" ] || bash ../shared/tools/fresh-ci.sh . -- true  # makes the base
  FRESH_COPY=$base exec bash ../shared/tools/fresh-ci.sh . -- bash tools/package-check.sh --build
  ;;
--build)
  echo force-unsafe-io >/etc/dpkg/dpkg.cfg.d/ci-unsafe-io  # a root thrown away after the run
  bash tools/install-deps.sh
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=20G
  # Only what the package holds, and the probe; the tests stay unbuilt.
  log=$(mktemp)
  cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DTDX_BENCH=OFF \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >"$log" 2>&1 || { cat "$log"; fail "configure"; }
  ninja -C build-rel tandrelle_app tdxhost tdx_app_icons tdx_installed_probe >"$log" 2>&1 ||
    { tail -60 "$log"; fail "build"; }
  (cd build-rel && cpack -G DEB) >"$log" 2>&1 || { cat "$log"; fail "cpack"; }
  deb=$(ls build-rel/tandrelle_*.deb)
  echo "== $(basename "$deb")"
  dpkg-deb --field "$deb" Depends
  # The second root: the minimal base again, with the package and the probe.
  root=$(mktemp -d /var/tmp/package-root.XXXXXX)
  tar -C "$root" -xf /ci/extra/bookworm-minbase.tar
  cp /etc/apt/sources.list.d/*.sources "$root/etc/apt/sources.list.d/" 2>/dev/null && rm -f "$root/etc/apt/sources.list" ||
    cp /etc/apt/sources.list "$root/etc/apt/"
  cp /etc/resolv.conf "$root/etc/"
  echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/ci-unsafe-io"
  mkdir -p "$root/check"
  cp "$deb" build-rel/app/tests/libtdx_installed_probe.so tools/package-check.sh "$root/check/"
  trap 'for m in dev/shm dev/pts dev proc; do umount -l "$root/$m" 2>/dev/null || true; done; rm -rf --one-file-system "$root"' EXIT
  mount -t proc proc "$root/proc"
  mount --bind /dev "$root/dev"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
  mount -t tmpfs tmpfs "$root/dev/shm"
  chmod 1777 "$root/tmp"
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM=dumb bash /check/package-check.sh --installed /check
  ;;
--installed)
  dir=$2
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "$dir"/tandrelle_*.deb >/dev/null
  for p in /usr/bin/tandrelle /usr/bin/tdxhost /usr/lib/tandrelle/libtandrelle.so; do
    ! ldd "$p" | grep "not found" || fail "$p lacks a library"
  done
  # The display server comes after the package, so that it brings nothing
  # the package should have named.
  apt-get install -y -qq --no-install-recommends xvfb xauth >/dev/null
  tmp=$(mktemp -d)
  mkdir -p "$tmp/home" "$tmp/run" && chmod 700 "$tmp/run"
  status=0
  HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run QT_QPA_PLATFORM=xcb TDX_NO_LISTEN=1 \
    TDX_PROBE_OUT=$tmp/shown.txt TDX_PROBE_DIALOG=1 \
    timeout 180 xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" \
    env LD_PRELOAD=$dir/libtdx_installed_probe.so tandrelle >"$tmp/out.txt" 2>&1 || status=$?
  echo "== what the installed program printed (exit $status)"
  cat "$tmp/out.txt"
  echo "== what the probe saw"
  cat "$tmp/shown.txt" 2>/dev/null || true
  [ "$status" = 0 ] || fail "the installed program"
  ! grep -E "Failed to load|is not installed" "$tmp/out.txt" >/dev/null || fail "a module is missing"
  grep "^folder dialog: " "$tmp/shown.txt" >/dev/null || fail "no folder dialog"
  echo "ok"
  ;;
*) fail "unknown step $1" ;;
esac
