#!/usr/bin/env bash
# murmel's first paint beside a bare GTK + WebKitGTK window (bench/bare_webview) that loads a
# two-line page and reports its second animation frame, in alternating pairs (which one starts first
# alternates too). Both figures count from each program's main, murmel's from its log line "main
# window ready (first paint)"; murmel starts with no settings, no recents and no agent, in private
# folders. Prints one line per pair and the median of the ratios with their range.
#   scripts/services with xvfb dbus -- bench/murmel_start_pair.sh build/release/desktop/murmel \
#       build/release/bench/bare-webview [PAIRS]
# The bare window draws by the CPU (--cpu, as murmel does under Xvfb), so both take the same drawing
# path; on a display with a GL driver of a card run it with BARE_FLAGS= (empty).
set -euo pipefail
exe="$1"
bare="$2"
pairs="${3:-10}"
[ -n "${DISPLAY:-}" ] || { echo "no display: run under scripts/services with xvfb" >&2; exit 2; }

# murmel's first paint from main, by the start-up script (private folders, no settings).
murmel_once() {
  "$(dirname "$0")/murmel_start.sh" "$exe" 1 | tail -1 | cut -f2
}

bare_once() {
  local flag="$1" tmp out
  tmp=$(mktemp -d)
  out=$(HOME="$tmp" XDG_CACHE_HOME="$tmp/cache" XDG_DATA_HOME="$tmp/data" "$bare" $flag 2>/dev/null)
  rm -rf "$tmp"
  sed -n 's/^second frame ms=\([0-9]\+\)$/\1/p' <<<"$out"
}

# One start of each first, unmeasured, to warm the caches for both.
flag="${BARE_FLAGS---cpu}"
murmel_once >/dev/null
bare_once "$flag" >/dev/null

printf 'pair\tmurmel_ms\tbare_ms\tratio\n'
ratios=()
for i in $(seq "$pairs"); do
  if (( i % 2 )); then
    m=$(murmel_once); b=$(bare_once "$flag")
  else
    b=$(bare_once "$flag"); m=$(murmel_once)
  fi
  r=$(awk -v m="$m" -v b="$b" 'BEGIN { printf "%.2f", m / b }')
  ratios+=("$r")
  printf '%s\t%s\t%s\t%s\n' "$i" "$m" "$b" "$r"
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '
  { v[NR] = $1 }
  END { med = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "median ratio %.2f [%.2f-%.2f] over %d pairs\n", med, v[1], v[NR], NR }'
