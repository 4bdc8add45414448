#!/usr/bin/env bash
# murmel's first paint beside a bare GTK + WebKitGTK window (bench/bare_webview) that loads a
# two-line page and reports its second animation frame, in alternating pairs (which one starts first
# alternates too). Both figures count from each program's main, murmel's from its log line "main
# window ready (first paint)"; murmel starts with no settings, no recents and no agent, in private
# folders. Prints one line per pair and the median of the ratios with their range, then each side's
# median and the ratio of the medians of each side's faster half: on a loaded machine the bare window's
# start is bimodal (a fast mode near 300 ms, a slow one near 1 s), which makes single ratios swing from
# 0.4 to 2.4; the faster halves compare the two programs' own costs.
# With a second murmel (EXE2, e.g. the build before a change), each round starts it too, in turn
# with the first, so both are set beside the same bare starts in one series.
#   scripts/services with xvfb dbus -- bench/murmel_start_pair.sh build/release/desktop/murmel \
#       build/release/bench/bare-webview [PAIRS] [EXE2]
# The bare window draws by the CPU (--cpu, as murmel does under Xvfb), so both take the same drawing
# path; on a display with a GL driver of a card run it with BARE_FLAGS= (empty).
set -euo pipefail
exe="$1"
bare="$2"
pairs="${3:-10}"
exe2="${4:-}"
[ -n "${DISPLAY:-}" ] || { echo "no display: run under scripts/services with xvfb" >&2; exit 2; }

# murmel's first paint from main, by the start-up script (private folders, no settings).
murmel_once() {
  "$(dirname "$0")/murmel_start.sh" "${1:-$exe}" 1 | tail -1 | cut -f2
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

# The median of the numbers on stdin, and of their lower (faster) half.
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%g", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
fast_median() { sort -n | awk '{ v[NR] = $1 } END { n = int((NR + 1) / 2); printf "%g", (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }'; }
ratio() { awk -v m="$1" -v b="$2" 'BEGIN { printf "%.2f", m / b }'; }

if [ -n "$exe2" ]; then
  murmel_once "$exe2" >/dev/null
  printf 'pair\tmurmel_ms\tbare_ms\tratio\tmurmel2_ms\tratio2\n'
else
  printf 'pair\tmurmel_ms\tbare_ms\tratio\n'
fi
ratios=() ratios2=() ms=() ms2=() bs=()
for i in $(seq "$pairs"); do
  m2=""
  case $((i % 2)) in
    1) m=$(murmel_once); b=$(bare_once "$flag"); [ -z "$exe2" ] || m2=$(murmel_once "$exe2") ;;
    0) [ -z "$exe2" ] || m2=$(murmel_once "$exe2"); b=$(bare_once "$flag"); m=$(murmel_once) ;;
  esac
  r=$(ratio "$m" "$b")
  ratios+=("$r") ms+=("$m") bs+=("$b")
  if [ -n "$exe2" ]; then
    r2=$(ratio "$m2" "$b")
    ratios2+=("$r2") ms2+=("$m2")
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$i" "$m" "$b" "$r" "$m2" "$r2"
  else
    printf '%s\t%s\t%s\t%s\n' "$i" "$m" "$b" "$r"
  fi
done
summary() {
  local name="$1"; shift
  local -n rs="$1" mm="$2"
  printf '%s\n' "${rs[@]}" | sort -n | awk -v name="$name" '
    { v[NR] = $1 }
    END { med = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%s: median ratio %.2f [%.2f-%.2f] over %d pairs\n", name, med, v[1], v[NR], NR }'
  local m b fm fb
  m=$(printf '%s\n' "${mm[@]}" | median); b=$(printf '%s\n' "${bs[@]}" | median)
  fm=$(printf '%s\n' "${mm[@]}" | fast_median); fb=$(printf '%s\n' "${bs[@]}" | fast_median)
  printf '%s: medians %s / %s ms (ratio %s); faster halves %s / %s ms (ratio %s)\n' "$name" "$m" "$b" \
    "$(ratio "$m" "$b")" "$fm" "$fb" "$(ratio "$fm" "$fb")"
}
summary "$exe" ratios ms
[ -z "$exe2" ] || summary "$exe2" ratios2 ms2
