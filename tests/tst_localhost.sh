#!/usr/bin/env bash
# The README's first command on a machine with nothing configured and no display or session
# bus: scripts/run builds a preview of main on a local build host and serves it until Ctrl+C,
# and leaves no process of the local host behind.
# Usage: tests/tst_localhost.sh BUILD_DIR
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
out="$scratch/out"
state="$scratch/home/.local/state/tessik-vek/local-host"
pid=""

fail() {
  echo "FAIL: $*"
  echo "--- scripts/run printed:"
  cat "$out" 2>/dev/null
  echo "--- on standard error:"
  tail -n 20 "$scratch/err" 2>/dev/null
  echo "--- relay log:"
  tail -n 20 "$state/run/relay.log" 2>/dev/null
  [ -n "$pid" ] && kill -KILL -- "-$pid" 2>/dev/null
  VEK_BUILD="$build" XDG_STATE_HOME="$scratch/home/.local/state" "$root/scripts/local-host" stop
  rm -rf "$scratch"
  exit 1
}

left_over() {
  local dir
  for dir in /proc/[0-9]*; do
    case "$(readlink "$dir/cwd" 2>/dev/null)" in
      "$state" | "$state"/*) echo "${dir#/proc/} $(tr '\0' ' ' < "$dir/cmdline" 2>/dev/null)" ;;
    esac
  done
}

mkdir -p "$scratch/home"
# A new process group, so the interrupt reaches it the way Ctrl+C in a terminal does.
# Other programs on this machine may hold the usual local port: the test takes a free one.
preview_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
env -i PATH="$PATH" HOME="$scratch/home" LANG=C.UTF-8 VEK_BUILD="$build" \
  LOCAL_HOST_PREVIEW_PORT="$preview_port" \
  setsid "$root/scripts/run" > "$out" 2> "$scratch/err" &
pid=$!

address=""
for _ in $(seq 600); do
  address=$(grep -o -m1 'http://127\.0\.0\.1:[0-9]*' "$out")
  [ -n "$address" ] && break
  kill -0 "$pid" 2>/dev/null || fail "scripts/run ended before the preview was ready"
  sleep 0.2
done
[ -n "$address" ] || fail "no local address within 120 s"

head -n 1 "$out" | grep -q 'local build host' || fail "the first line does not say it is a local build host"
grep -q 'Your preview is ready' "$out" || fail "the phases were not printed"
[ "$address" = "http://127.0.0.1:$preview_port" ] || fail "the preview is at $address, not on port $preview_port"

page=$(python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=10).read().decode())' "$address") ||
  fail "the preview at $address did not answer"
grep -q 'Branch <code>main</code>' <<< "$page" || fail "the page does not come from branch main: $page"

kill -INT -- "-$pid"
for _ in $(seq 150); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "scripts/run did not end within 15 s of the interrupt"
wait "$pid"

sleep 0.5
rest=$(left_over)
[ -z "$rest" ] || fail "processes of the local host are left: $rest"
rm -rf "$scratch"
echo "PASS"
