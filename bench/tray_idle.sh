#!/usr/bin/env bash
# Idle memory and CPU of the app in a real tray (trayer under Xvfb), against a bare Qt tray
# app. Usage: bench/tray_idle.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-30}
scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

exec 3> "$scratch/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.05; done
export DISPLAY=":$(cat "$scratch/display")" QT_QPA_PLATFORM=xcb
trayer --edge top --align right --widthtype pixel --width 200 --height 24 >/dev/null 2>&1 &
pids+=($!)
sleep 1

# CPU seconds of a process and its reaped children, from /proc.
cpu() { awk '{ print ($14 + $15 + $16 + $17) / '"$(getconf CLK_TCK)"' }' "/proc/$1/stat"; }
rss() { awk '/VmRSS/ { print $2 / 1024 }' "/proc/$1/status"; }

measure() {
  local name=$1
  shift
  mkdir -p "$scratch/home-$name"
  # The bare tray app ends when its input does: keep that open.
  HOME="$scratch/home-$name" XDG_CONFIG_HOME="$scratch/home-$name/.config" "$@" \
    < <(sleep $((seconds + 60))) >/dev/null 2>&1 &
  local pid=$!
  pids+=("$pid")
  sleep 3 # started, icon shown
  local before
  before=$(cpu "$pid")
  sleep "$seconds"
  local after
  after=$(cpu "$pid")
  printf '| %s | %.1f | %.2f |\n' "$name" "$(rss "$pid")" \
    "$(echo "($after - $before) * 100 / $seconds" | bc -l)"
  kill "$pid"
}

echo "Idle in a real tray (trayer under Xvfb), $seconds s after start-up:"
echo "| program | RSS MiB | % of a core, children included |"
echo "|---|---|---|"
measure "bare Qt tray app" "$build/bench/vek-bench" tray
measure "the app, SSH route" "$build/cli/tessik-vek"
