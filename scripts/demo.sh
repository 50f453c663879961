#!/usr/bin/env bash
# The end-to-end demo, offline: sets up and builds, starts devservice (the local stand-in for
# the hosted service) and a small local web app, signs in, runs `qz listen`, sends a few
# webhooks to the endpoint's public URL, lists what was stored, and cleans up. devservice keeps
# its state in build/demo-state, so the listing shows earlier runs too (delete it to start over).
# Usage: scripts/demo.sh [--interactive]   (interactive: keep listening until Ctrl+C)
set -euo pipefail
cd "$(dirname "$0")/.."
interactive=false
[ "${1:-}" = "--interactive" ] && interactive=true

scripts/setup.sh default >/dev/null
bin="$PWD/build/default"
state="$PWD/build/demo-state"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# The demo signs in with a configuration of its own, never touching yours.
export XDG_CONFIG_HOME="$work/config"
unset DUSKFERRY_SERVER DUSKFERRY_TOKEN

step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; }

"$bin/devservice" --listen 127.0.0.1:0 --auto-approve --state "$state" >"$work/devservice.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  server=$(head -n 1 "$work/devservice.out" 2>/dev/null || true)
  [ -n "$server" ] && break
  sleep 0.1
done
[ -n "$server" ] || { echo "devservice did not start" >&2; cat "$work/devservice.out" >&2; exit 1; }
echo "devservice is serving at $server (state in $state)"

port=3000
while (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
"$bin/demo-app" "$port" &
pids+=($!)

step qz login --no-browser --server "$server"
"$bin/qz" login --no-browser --server "$server"
step qz whoami
"$bin/qz" whoami

step qz listen "$port"
"$bin/qz" listen "$port" &
listen_pid=$!
pids+=("$listen_pid")
sleep 1

hook="$server/h/default"
send() { curl -s -o /dev/null "$@"; }
send -X POST "$hook/webhooks/stripe" -H 'Content-Type: application/json' \
  -H 'X-Event-Type: checkout.session.completed' -d '{"id":"evt_1","amount":4200}'
send -X POST "$hook/github?delivery=7" -H 'Content-Type: application/json' \
  -d '{"type":"push","ref":"refs/heads/main"}'
send "$hook/health"
sleep 1

if $interactive; then
  echo
  echo "Send your own webhooks to $hook/... (Ctrl+C to stop)"
  wait "$listen_pid" || true
else
  kill -INT "$listen_pid"
  wait "$listen_pid" || true
fi

step qz requests
"$bin/qz" requests
