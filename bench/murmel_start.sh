#!/usr/bin/env bash
# Start-up figures of murmel with its windows: runs it N times in private folders with no settings,
# no recents and no agent, and prints per run the "setup complete" and first-paint figures its log
# gives (ms since main began), the wall time from exec to the first-paint line, murmel's own resident
# memory then, in all and its private part (the web pages run in WebKit's own processes, so this is
# the program without the web view; the rest is shared libraries) and the time from SIGTERM to its end.
#   scripts/services with xvfb dbus -- bench/murmel_start.sh build/release/desktop/murmel [N]
set -euo pipefail
exe="$1"
runs="${2:-5}"
[ -n "${DISPLAY:-}" ] || { echo "no display: run under scripts/services with xvfb" >&2; exit 2; }
now_ms() { date +%s%3N; }
printf '%s\t%s\t%s\t%s\t%s\t%s\n' setup_ms paint_ms exec_to_paint_ms rss_kb private_kb sigterm_to_end_ms
for _ in $(seq "$runs"); do
  tmp=$(mktemp -d)
  mkdir -m 0700 "$tmp/run"
  (
    export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_STATE_HOME="$tmp/state" \
      XDG_RUNTIME_DIR="$tmp/run" MRM_LOG=info
    unset MRM_HEADLESS
    mkdir -p "$HOME"
    MRM_SHELL_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    export MRM_SHELL_PORT
    t0=$(now_ms)
    "$exe" >"$tmp/out" 2>"$tmp/err" &
    pid=$!
    line=""
    for _ in $(seq 1 2000); do
      line=$(cat "$XDG_STATE_HOME"/io.murmel.Murmel/logs/*.log 2>/dev/null | grep "first paint" || true)
      [ -n "$line" ] && break
      sleep 0.005
    done
    t1=$(now_ms)
    [ -n "$line" ] || { echo "no first paint" >&2; cat "$tmp/err" >&2; kill -KILL "$pid"; exit 1; }
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
    private=$(awk '/^RssAnon|^RssShmem/ {n += $2} END {print n}' "/proc/$pid/status")
    log=$(cat "$XDG_STATE_HOME"/io.murmel.Murmel/logs/*.log)
    setup=$(grep "setup complete" <<<"$log" | sed -n 's/.*ms[=:" ]*\([0-9]\+\).*/\1/p' | head -1)
    paint=$(sed -n 's/.*ms[=:" ]*\([0-9]\+\).*/\1/p' <<<"$line" | head -1)
    t2=$(now_ms)
    kill -TERM "$pid"
    wait "$pid" || true
    t3=$(now_ms)
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$setup" "$paint" $((t1 - t0)) "$rss" "$private" $((t3 - t2))
  )
  rm -rf "$tmp"
done
