#!/usr/bin/env bash
# The wide-area figures of scripts/bench --wan: two network namespaces, the app's side and the
# build host's, each with a switch of Debian's vde2 on a tap device, joined by vde2's wire
# filter, which delays every frame each way (this kernel has no netem). vek-bench measures in
# the near namespace and starts the far side in the other. Everything it makes (namespaces,
# switches, the wire, processes, the scratch folder) is removed when it ends, also on Ctrl+C.
# Usage: bench/wide_area.sh BUILD_DIR [vek-bench wan options: --rtts 30,80 --loads 10 --gets 20]
set -euo pipefail
build=$(cd "$1" && pwd)
shift
if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/bench --wan makes network namespaces and tap devices: run it as root." >&2
  exit 1
fi
if [ ! -c /dev/net/tun ]; then
  echo "scripts/bench --wan needs /dev/net/tun for the switches' tap devices." >&2
  exit 1
fi

scratch=$(mktemp -d)
near=vek-wan-near-$$
far=vek-wan-far-$$
near_address=10.253.0.1
far_address=10.253.0.2

# Ends every process in our namespaces and the wire (by their ids), then the namespaces.
cleanup() {
  trap - EXIT INT TERM
  local pids=()
  for ns in "$near" "$far"; do
    [ -e "/run/netns/$ns" ] && pids+=($(ip netns pids "$ns"))
  done
  [ -s "$scratch/wire.pid" ] && pids+=("$(cat "$scratch/wire.pid")")
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    local left=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && left=1; done
    [ "$left" -eq 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for ns in "$near" "$far"; do
    [ -e "/run/netns/$ns" ] && ip netns del "$ns"
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# One side: its namespace, its switch with a tap device, the tap's address.
side() {
  local ns=$1 address=$2
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip netns exec "$ns" vde_switch --daemon --pidfile "$scratch/$ns.pid" -s "$scratch/$ns.switch" \
    -t tap0
  for _ in $(seq 50); do ip -n "$ns" link show tap0 >/dev/null 2>&1 && break; sleep 0.1; done
  ip -n "$ns" addr add "$address/30" dev tap0
  ip -n "$ns" link set tap0 up
}
side "$near" "$near_address"
side "$far" "$far_address"
# The wire between the two switches; its delay is set through its management socket.
wirefilter --daemon --pidfile "$scratch/wire.pid" -M "$scratch/wire" \
  -v "$scratch/$near.switch:$scratch/$far.switch"
for _ in $(seq 50); do [ -S "$scratch/wire" ] && break; sleep 0.1; done

mkdir -p "$scratch/home" "$scratch/runtime"
chmod 700 "$scratch/runtime"
# In the background, so that Ctrl+C or a TERM runs the trap at once, which ends it (it lives in
# the near namespace) with everything else.
ip netns exec "$near" env HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" \
  TMPDIR="$scratch" "$build/bench/vek-bench" wan --far-netns "$far" --far-address "$far_address" \
  --wire "$scratch/wire" --relay-service "$build/relay-service/tessik-vek-relay" "$@" &
wait $!
