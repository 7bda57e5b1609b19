#!/usr/bin/env bash
# CI inside a new Debian 12 root (.ci/run hands it to ../shared/tools/fresh-ci.sh,
# which runs it as root on a clean clone): installs the packages and runs the
# README's test command, then lists every test that skipped and what the
# compiler cache gave.
set -euo pipefail
cd "$(dirname "$0")/.."
# The root is thrown away after the run: dpkg need not sync every file it
# unpacks, which on a busy machine made the install most of a quarter hour.
echo force-unsafe-io >/etc/dpkg/dpkg.cfg.d/ci-unsafe-io
bash tools/install-deps.sh
# The cache keys on paths relative to the clone and leaves the build folder's
# own path out, so a clone made at another path still hits; it holds a whole
# sanitizer build.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=20G
ccache -z >/dev/null
out=$(mktemp)
status=0
bash tools/run-tests.sh 2>&1 | tee "$out" || status=$?
echo "== compiler cache"
ccache -s | grep -Ei 'hits|misses|cache size' || true
echo "== tests that skipped"
bash tools/list-skips.sh build-asan "$out" || true
exit $status
