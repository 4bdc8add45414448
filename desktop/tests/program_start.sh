#!/usr/bin/env bash
# murmel (headless) from start to Quit in private folders: it says where its pages are, serves them, refuses
# a second instance's start (handing it over), ends on SIGTERM with code 0 and logs the shutdown; a watched
# start, its runtime folder removed (and made again by it) and a hard kill.
set -euo pipefail
exe="$1"
tmp=$(mktemp -d)
trap 'kill -KILL "$pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
mkdir -m 0700 "$tmp/run"
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_STATE_HOME="$tmp/state" \
  XDG_RUNTIME_DIR="$tmp/run" MRM_LOG=info MRM_HEADLESS=1
mkdir -p "$HOME"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export MRM_SHELL_PORT=$port

"$exe" >"$tmp/out" 2>"$tmp/err" &
pid=$!
for _ in $(seq 1 200); do grep -q "pages served at" "$tmp/out" 2>/dev/null && break; sleep 0.05; done
grep -q "murmel: pages served at http://127.0.0.1:$port/index.html" "$tmp/out" || { cat "$tmp/out" "$tmp/err"; exit 1; }
curl -sf -o /dev/null "http://127.0.0.1:$port/index.html" || { echo "the main page is not served"; exit 1; }

# A second start hands its switches over and ends at once.
"$exe" --show >"$tmp/out2" 2>&1
grep -q "already running" "$tmp/out2" || { cat "$tmp/out2"; exit 1; }

# Every thread but the one that waits for them blocks the quit signals (SIGTERM is bit 15 of the
# mask): a thread that did not, such as one a library starts as it loads, would take SIGTERM with
# its default action and end the program without its shutdown.
for task in /proc/"$pid"/task/*; do
  [ "$(cat "$task/comm")" = mrm-signals ] && continue
  mask=$(awk '/^SigBlk/ {print $2}' "$task/status")
  (( (16#$mask >> 14) & 1 )) || { echo "thread $(basename "$task") ($(cat "$task/comm")) does not block SIGTERM: $mask"; exit 1; }
done

kill -TERM "$pid"
set +e
wait "$pid"
code=$?
set -e
[ "$code" = 0 ] || { echo "exit code $code"; cat "$tmp/err"; exit 1; }
log=$(cat "$XDG_STATE_HOME"/io.murmel.Murmel/logs/*.log)
for line in "murmel starting" "setup complete" "second instance" "quit requested" "actors: shutdown" "shutdown complete"; do
  grep -q "$line" <<<"$log" || { echo "missing log line: $line"; echo "$log"; exit 1; }
done
[ -f "$XDG_DATA_HOME/io.murmel.Murmel/recents.json" ] || { echo "recents.json was not written at shutdown"; exit 1; }

# The uninstall clean-up with "--remove-key" runs every step and quits before any window opens; with a
# Secret Service the stored key goes through the program's credential store thread.
"$exe" --uninstall-cleanup --remove-key >"$tmp/out3" 2>&1 || { echo "uninstall run failed"; cat "$tmp/out3"; exit 1; }
log=$(cat "$XDG_STATE_HOME"/io.murmel.Murmel/logs/*.log)
want="uninstall: deepgram key: credential store: the system keyring is unavailable"
[ -n "${MRM_TEST_KEYRING:-}" ] && want="uninstall: deepgram key removed"
grep -q "$want" <<<"$log" || { echo "missing log line: $want"; echo "$log"; exit 1; }
# Whoever ran it is told each step too, not only the log.
for line in "murmel: uninstall: PATH link: " "murmel: uninstall: autostart: " "murmel: uninstall: kiro ide hook: " "murmel: $want"; do
  grep -qF "$line" "$tmp/out3" || { echo "uninstall did not say: $line"; cat "$tmp/out3"; exit 1; }
done

# "--help" prints the usage and starts nothing (no second instance handed over, no log line).
before=$(cat "$XDG_STATE_HOME"/io.murmel.Murmel/logs/*.log | wc -l)
"$exe" --help >"$tmp/help" 2>&1 || { echo "--help failed"; cat "$tmp/help"; exit 1; }
grep -q "^usage: murmel " "$tmp/help" || { echo "--help printed no usage"; cat "$tmp/help"; exit 1; }
[ "$(cat "$XDG_STATE_HOME"/io.murmel.Murmel/logs/*.log | wc -l)" = "$before" ] || { echo "--help started murmel"; exit 1; }

# A start as mrm watches it, whose runtime folder is then removed: once set up its error output has
# left the watcher's file, a later start still hands over to it, and after a hard kill the next start
# is a first one again (nothing of the killed one blocks it).
served() {
  for _ in $(seq 1 200); do grep -q "pages served at" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}
"$exe" --background --watched-start >"$tmp/out4" 2>"$tmp/err4" &
pid=$!
served "$tmp/out4" || { echo "the watched start was not served"; cat "$tmp/out4" "$tmp/err4"; exit 1; }
for _ in $(seq 1 200); do [ "$(readlink "/proc/$pid/fd/2")" = /dev/null ] && break; sleep 0.05; done
[ "$(readlink "/proc/$pid/fd/2")" = /dev/null ] || { echo "the watched start still writes to $(readlink "/proc/$pid/fd/2")"; exit 1; }
rm -rf "$XDG_RUNTIME_DIR/murmel"
"$exe" --show >"$tmp/out5" 2>&1 || true  # a second full murmel would stop at the taken port
grep -q "already running" "$tmp/out5" || { echo "a second murmel started once the runtime folder was gone"; cat "$tmp/out5"; exit 1; }
# The running murmel makes the folder again and listens on its sockets there, so mrm and the hooks
# reach it without a restart (it looks every 5 s).
run="$XDG_RUNTIME_DIR/murmel"
back() { [ -S "$run/companion-v1.sock" ] && [ -S "$run/hook-v1.sock" ] && [ -S "$run/app-v1.sock" ]; }
for _ in $(seq 1 300); do back && break; sleep 0.05; done
back || { echo "the sockets were not made again: $(ls -la "$run" 2>&1)"; exit 1; }
[ "$(stat -c %a "$run")" = 700 ] || { echo "the folder made again is $(stat -c %a "$run")"; exit 1; }
python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])' "$run/companion-v1.sock" ||
  { echo "nothing listens on the companion socket made again"; exit 1; }
for _ in $(seq 1 100); do grep -q "pipe socket listening again" "$XDG_STATE_HOME"/io.murmel.Murmel/logs/*.log && break; sleep 0.05; done
grep -q "pipe socket listening again" "$XDG_STATE_HOME"/io.murmel.Murmel/logs/*.log || { echo "missing log line: pipe socket listening again"; exit 1; }
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
"$exe" >"$tmp/out6" 2>&1 &
pid=$!
served "$tmp/out6" || { echo "no start after a hard kill"; cat "$tmp/out6"; exit 1; }
kill -TERM "$pid"
wait "$pid" || { echo "the start after a hard kill did not end well"; cat "$tmp/out6"; exit 1; }
echo ok
