#!/usr/bin/env bash
# Runs the formatting table once under a German and once under an English
# user locale. The locales are compiled into a temporary folder, so the
# machine needs none installed; without localedef the test is skipped.
set -euo pipefail
test=$1
command -v localedef >/dev/null || { echo "no localedef"; exit 77; }
loc=$(mktemp -d)
trap 'rm -rf "$loc"' EXIT
for l in de_DE en_US; do
  localedef -i "$l" -f UTF-8 "$loc/$l.UTF-8" >/dev/null 2>&1 || true  # warnings only
  [ -f "$loc/$l.UTF-8/LC_NUMERIC" ] || { echo "cannot compile the $l locale"; exit 77; }
  env -u LANGUAGE -u LC_NUMERIC -u LC_TIME LOCPATH="$loc" LANG="$l.UTF-8" LC_ALL="$l.UTF-8" TDX_TEST_LOCALE="$l" \
    "$test" --gtest_filter='FormatUserLocale.*'
done
