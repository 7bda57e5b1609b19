#!/usr/bin/env bash
# The installed application: "cmake --install" of the build into a fresh
# prefix lays out the program, the core library, tdxhost, the desktop entry,
# the icons and the notices; the installed program, started there headless,
# finds its core library and its notices and shows About with the version
# and the licences, and opens Qt's own folder dialog (the one a user gets
# where the desktop has no native one) with no QML module missing; "cpack -G
# DEB" makes a package of the same files.
#   installed_app.sh BUILD_DIR PROBE_LIBRARY VERSION
set -euo pipefail
build=$1 probe=$2 version=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$tmp/install.txt" || { cat "$tmp/install.txt"; fail "install"; }
files=(bin/tandrelle bin/tdxhost lib/tandrelle/libtandrelle.so share/applications/tandrelle.desktop
  share/icons/hicolor/scalable/apps/tandrelle.svg share/tandrelle/THIRD-PARTY-NOTICES.txt)
for size in 16 22 24 32 48 64 128 256; do files+=("share/icons/hicolor/${size}x${size}/apps/tandrelle.png"); done
for f in "${files[@]}"; do [ -s "$prefix/$f" ] || fail "$f is not installed"; done
file "$prefix/share/icons/hicolor/48x48/apps/tandrelle.png" | grep "48 x 48" >/dev/null || fail "the 48 px icon is not 48 px"
desktop-file-validate "$prefix/share/applications/tandrelle.desktop" || fail "the desktop entry"

# The programs find the core library beside them, not in the build.
for p in tandrelle tdxhost; do
  readelf -d "$prefix/bin/$p" | grep -E 'R(UN)?PATH' | grep -F '$ORIGIN/../lib/tandrelle' >/dev/null || fail "$p has no \$ORIGIN path"
  ldd "$prefix/bin/$p" | grep -F "$prefix/bin/../lib/tandrelle/libtandrelle.so" >/dev/null || { ldd "$prefix/bin/$p"; fail "$p loads another core"; }
done

# The installed notices, marked so the window shows that copy and no other.
echo "installed copy $$" >>"$prefix/share/tandrelle/THIRD-PARTY-NOTICES.txt"
mkdir -p "$tmp/home" "$tmp/config" "$tmp/share" "$tmp/run"
chmod 700 "$tmp/run"
HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/share XDG_RUNTIME_DIR=$tmp/run \
  TDX_NO_LISTEN=1 QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software TDX_PROBE_OUT=$tmp/shown.txt \
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0:detect_leaks=0" LD_PRELOAD=$probe \
  timeout 120 "$prefix/bin/tandrelle" >"$tmp/out.txt" 2>&1 || { cat "$tmp/out.txt"; fail "the installed program"; }
[ -s "$tmp/shown.txt" ] || { cat "$tmp/out.txt"; fail "the probe saw nothing"; }
head -1 "$tmp/shown.txt" | grep -x "version: Version $version" >/dev/null || { head -3 "$tmp/shown.txt"; fail "About shows no version $version"; }
tail -n +2 "$tmp/shown.txt" | cmp -s - "$prefix/share/tandrelle/THIRD-PARTY-NOTICES.txt" ||
  { head -5 "$tmp/shown.txt"; fail "the licences window does not show the installed notices"; }

# Without its notices the installed program says so: it never reads the copy
# where it was built.
mv "$prefix/share/tandrelle/THIRD-PARTY-NOTICES.txt" "$tmp/notices.txt"
HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/share XDG_RUNTIME_DIR=$tmp/run \
  TDX_NO_LISTEN=1 QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software TDX_PROBE_OUT=$tmp/shown.txt \
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0:detect_leaks=0" LD_PRELOAD=$probe \
  timeout 120 "$prefix/bin/tandrelle" >"$tmp/out.txt" 2>&1 || { cat "$tmp/out.txt"; fail "the installed program"; }
tail -n +2 "$tmp/shown.txt" | grep -x "The notices file is missing from this installation: reinstall Tandrelle." >/dev/null ||
  { head -5 "$tmp/shown.txt"; fail "the installed program read notices from elsewhere"; }
mv "$tmp/notices.txt" "$prefix/share/tandrelle/THIRD-PARTY-NOTICES.txt"

# The installed programs search only their own library folder.
for p in tandrelle tdxhost; do
  readelf -d "$prefix/bin/$p" | grep -E 'R(UN)?PATH' | grep -F '[$ORIGIN/../lib/tandrelle]' >/dev/null ||
    { readelf -d "$prefix/bin/$p" | grep -E 'R(UN)?PATH'; fail "$p searches more than its own library folder"; }
done

# "Add Folder": the folder dialog opens, and Qt says nothing of a module it
# could not load.
rm -f "$tmp/shown.txt"
HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/share XDG_RUNTIME_DIR=$tmp/run \
  TDX_NO_LISTEN=1 QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software TDX_PROBE_OUT=$tmp/shown.txt TDX_PROBE_DIALOG=1 \
  ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0:detect_leaks=0" LD_PRELOAD=$probe \
  timeout 120 "$prefix/bin/tandrelle" >"$tmp/out.txt" 2>&1 || { cat "$tmp/out.txt"; fail "the installed program with the folder dialog"; }
grep -E "Failed to load|is not installed" "$tmp/out.txt" && fail "the folder dialog lacks a module"
grep "^folder dialog: " "$tmp/shown.txt" >/dev/null || { cat "$tmp/shown.txt" "$tmp/out.txt"; fail "no folder dialog"; }

# The Debian package of the same layout.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.txt" 2>&1 || { cat "$tmp/cpack.txt"; fail "cpack"; }
deb=$(ls "$tmp"/pkg/tandrelle_*.deb)
dpkg-deb --info "$deb" >"$tmp/info.txt"
grep -q "Package: tandrelle" "$tmp/info.txt" || fail "package name"
grep -q "Version: $version" "$tmp/info.txt" || fail "package version"
grep -q "Depends:.*libqt6quick6" "$tmp/info.txt" || { cat "$tmp/info.txt"; fail "package dependencies"; }
dpkg-deb --contents "$deb" >"$tmp/contents.txt"
for f in "${files[@]}"; do grep -qE " \./usr/$f\$" "$tmp/contents.txt" || { cat "$tmp/contents.txt"; fail "the package lacks $f"; }; done
echo "ok"
