#!/usr/bin/env bash
# murmel with its windows (under Xvfb): both pages load into their windows, the tray logs its state,
# SIGTERM ends it with 0 and widget.json is saved; without a display it refuses to start and names
# the headless switch.
set -euo pipefail
exe="$1"
[ -n "${DISPLAY:-}" ] || { echo "no display: run under scripts/services with xvfb"; exit 77; }
tmp=$(mktemp -d)
trap 'kill -KILL "$pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
mkdir -m 0700 "$tmp/run"
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_STATE_HOME="$tmp/state" \
  XDG_RUNTIME_DIR="$tmp/run" MRM_LOG=info
unset MRM_HEADLESS
mkdir -p "$HOME"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export MRM_SHELL_PORT=$port

# No display: a clear refusal, not a program running unseen.
set +e
env -u DISPLAY "$exe" >"$tmp/nodisplay" 2>&1
code=$?
set -e
[ "$code" != 0 ] || { echo "started without a display"; exit 1; }
grep -q "no display" "$tmp/nodisplay" && grep -q "MRM_HEADLESS=1" "$tmp/nodisplay" || { cat "$tmp/nodisplay"; exit 1; }

"$exe" >"$tmp/out" 2>"$tmp/err" &
pid=$!
logf() { cat "$XDG_STATE_HOME"/io.murmel.Murmel/logs/*.log 2>/dev/null || true; }
for _ in $(seq 1 600); do
  n=$(logf | grep "page load" | grep -c "finished" || true)
  [ "$n" -ge 2 ] && break
  sleep 0.05
done
log=$(logf)
for page in index.html widget.html; do
  grep "page load" <<<"$log" | grep "finished" | grep -q "127.0.0.1:$port/$page" || { echo "$page did not load"; echo "$log"; cat "$tmp/err"; exit 1; }
done
grep -q "murmel: pages served at http://127.0.0.1:$port/index.html" "$tmp/out" || { cat "$tmp/out"; exit 1; }
# The tray says where it stands: registered with a panel, or absent (no watcher on this bus).
for _ in $(seq 1 200); do
  logf | grep -q -E "tray icon registered|tray absent: |tray unavailable: " && break
  sleep 0.05
done
logf | grep -q -E "tray icon registered|tray absent: |tray unavailable: " || { echo "the tray's state was not logged"; logf; exit 1; }

kill -TERM "$pid"
set +e
wait "$pid"
code=$?
set -e
[ "$code" = 0 ] || { echo "exit code $code"; cat "$tmp/err"; exit 1; }
[ -f "$XDG_CONFIG_HOME/io.murmel.Murmel/widget.json" ] || { echo "widget.json was not written at shutdown"; ls -R "$XDG_CONFIG_HOME"; exit 1; }
grep -q "shutdown complete" <<<"$(logf)" || { echo "no shutdown line"; exit 1; }
echo ok
