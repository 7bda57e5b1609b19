#!/usr/bin/env bash
# The program a user starts, run headless on the real core: it comes up and
# opens the core, a second start hands over to it and ends, and a polite
# signal ends it cleanly with the core closed. A name held by another user
# does not keep it from starting.
set -euo pipefail
app=$1
tmp=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/config" "$tmp/share" "$tmp/run"
chmod 700 "$tmp/run"
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/share XDG_RUNTIME_DIR=$tmp/run
export TDX_NO_LISTEN=1 QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software
unset TDX_DATA TDX_SERVICE
log=$tmp/share/Tandrelle/tandrelle.log

"$app" >"$tmp/out.txt" 2>&1 &
pid=$!
for _ in $(seq 600); do
  grep -q "Tandrelle core started" "$log" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { echo "tandrelle ended early"; cat "$tmp/out.txt"; exit 1; }
  sleep 0.1
done
grep -q "Tandrelle core started" "$log" || { echo "the core did not open"; cat "$tmp/out.txt"; exit 1; }

# A second start finds the first and ends at once. The two meet in the
# user's runtime folder.
timeout 30 "$app" >>"$tmp/out.txt" 2>&1 || { echo "the second start did not hand over"; exit 1; }
kill -0 "$pid" || { echo "the first copy is gone"; exit 1; }
name=$(cd "$tmp/run" && ls -d tandrelle-* 2>/dev/null | head -1)
[ -S "$tmp/run/$name" ] || { echo "no socket in the runtime folder"; ls -la "$tmp/run"; exit 1; }

stop() {
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "tandrelle ended with status $status"
    cat "$tmp/out.txt"
    exit 1
  fi
}
stop

# Without a runtime folder the name is in the shared temporary folder, where
# another user can take it first: a start still comes up.
# A second user needs a root it can read: a root folder only its owner may
# enter (a throwaway build root made with mktemp -d) leaves it unable to start
# any program, which says nothing about the application.
if [ "$(id -u)" -eq 0 ] && ! setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
  echo "skipped the other user's part: user 65534 cannot run programs here ($(stat -c %a /) on /)"
elif [ "$(id -u)" -eq 0 ]; then
  holder=
  shared=$(mktemp -d /tmp/tandrelle-shared.XXXXXX)
  chmod 1777 "$shared"
  trap 'kill "$pid" "$holder" 2>/dev/null || true; rm -rf "$tmp" "$shared"' EXIT
  setpriv --reuid=65534 --regid=65534 --clear-groups perl -MSocket -MIO::Socket::UNIX -e '
    my $s = IO::Socket::UNIX->new(Type => SOCK_STREAM, Local => $ARGV[0], Listen => 5) or die "bind: $!";
    $| = 1; print "held\n"; sleep 300' "$shared/$name" >"$tmp/holder.txt" 2>&1 &
  holder=$!
  for _ in $(seq 100); do grep -q held "$tmp/holder.txt" && break; sleep 0.1; done
  grep -q held "$tmp/holder.txt" || { echo "the other user could not take the name"; cat "$tmp/holder.txt"; exit 1; }
  [ "$(stat -c %u "$shared/$name")" -eq 65534 ] || { echo "the name is not the other user's"; exit 1; }
  started=$(grep -c "Tandrelle core started" "$log")
  env -u XDG_RUNTIME_DIR TMPDIR="$shared" "$app" >>"$tmp/out.txt" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    [ "$(grep -c "Tandrelle core started" "$log")" -gt "$started" ] && break
    kill -0 "$pid" 2>/dev/null || { echo "tandrelle gave way to another user's socket"; cat "$tmp/out.txt"; exit 1; }
    sleep 0.1
  done
  [ "$(grep -c "Tandrelle core started" "$log")" -gt "$started" ] || { echo "the core did not open"; exit 1; }
  stop
  kill "$holder" 2>/dev/null || true
fi
echo "ok"
