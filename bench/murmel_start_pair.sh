#!/usr/bin/env bash
# murmel's first paint beside a bare GTK + WebKitGTK window (bench/bare_webview) that loads a
# two-line page and reports its second animation frame, in alternating pairs (which one starts first
# alternates too). Both figures count from each program's main, murmel's from its log line "main
# window ready (first paint)"; murmel starts with no settings, no recents and no agent, in private
# folders. Prints one line per pair and the median of the ratios with their range.
#   scripts/services with xvfb dbus -- bench/murmel_start_pair.sh build/release/desktop/murmel \
#       build/release/bench/bare-webview [PAIRS]
# The bare window draws by the CPU (--cpu) when murmel logs that it does (software drawing, as under
# Xvfb), so both take the same drawing path.
set -euo pipefail
exe="$1"
bare="$2"
pairs="${3:-10}"
[ -n "${DISPLAY:-}" ] || { echo "no display: run under scripts/services with xvfb" >&2; exit 2; }

# Prints "first_paint_ms software(0|1)".
murmel_once() {
  local tmp line log
  tmp=$(mktemp -d)
  mkdir -m 0700 "$tmp/run"
  (
    export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_STATE_HOME="$tmp/state" \
      XDG_RUNTIME_DIR="$tmp/run" MRM_LOG=info
    unset MRM_HEADLESS
    mkdir -p "$HOME"
    MRM_SHELL_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    export MRM_SHELL_PORT
    "$exe" >"$tmp/out" 2>"$tmp/err" &
    pid=$!
    line=""
    for _ in $(seq 1 4000); do
      line=$(cat "$XDG_STATE_HOME"/io.murmel.Murmel/logs/*.log 2>/dev/null | grep "first paint" || true)
      [ -n "$line" ] && break
      sleep 0.005
    done
    [ -n "$line" ] || { echo "no first paint" >&2; cat "$tmp/err" >&2; kill -KILL "$pid"; exit 1; }
    log=$(cat "$XDG_STATE_HOME"/io.murmel.Murmel/logs/*.log)
    kill -TERM "$pid"
    wait "$pid" || true
    paint=$(sed -n 's/.*ms[=:" ]*\([0-9]\+\).*/\1/p' <<<"$line" | head -1)
    soft=0
    grep "web view drawing" <<<"$log" | grep -Eq 'software[=:" ]*true' && soft=1
    echo "$paint $soft"
  )
  rm -rf "$tmp"
}

bare_once() {
  local flag="$1" tmp out
  tmp=$(mktemp -d)
  out=$(HOME="$tmp" XDG_CACHE_HOME="$tmp/cache" XDG_DATA_HOME="$tmp/data" "$bare" $flag 2>/dev/null)
  rm -rf "$tmp"
  sed -n 's/^second frame ms=\([0-9]\+\)$/\1/p' <<<"$out"
}

# murmel once first, unmeasured: it tells whether the pages are drawn by the CPU, and warms the caches
# for both.
read -r _ soft < <(murmel_once)
flag=""
[ "$soft" = 1 ] && flag="--cpu"
bare_once "$flag" >/dev/null

printf 'pair\tmurmel_ms\tbare_ms\tratio\n'
ratios=()
for i in $(seq "$pairs"); do
  if (( i % 2 )); then
    read -r m _ < <(murmel_once); b=$(bare_once "$flag")
  else
    b=$(bare_once "$flag"); read -r m _ < <(murmel_once)
  fi
  r=$(awk -v m="$m" -v b="$b" 'BEGIN { printf "%.2f", m / b }')
  ratios+=("$r")
  printf '%s\t%s\t%s\t%s\n' "$i" "$m" "$b" "$r"
done
printf '%s\n' "${ratios[@]}" | sort -n | awk -v soft="$flag" '
  { v[NR] = $1 }
  END { med = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "median ratio %.2f [%.2f-%.2f] over %d pairs%s\n", med, v[1], v[NR], NR, soft ? " (both drawn by the CPU)" : "" }'
