#!/usr/bin/env bash
# Engine session figures against the virtual phone (run by hand, not a test):
# CPU use of an idle headless session, and the engine's resident memory while
# the video and audio streams run.
#   tests/engine-e2e/session_bench.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build/debug}" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/orvane-session-bench.XXXXXX")"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
adb="$build/app-dir/platform-tools/adb"
[ -x "$adb" ] || adb="$(command -v adb)"
engine_pid=""
cleanup() {
  [ -n "$engine_pid" ] && kill "$engine_pid" 2>/dev/null || true
  "$build/bin/phone-sim" stop --dir "$work/phone" >/dev/null 2>&1 || true
  "$adb" -P "$port" kill-server >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

serial="$("$build/bin/phone-sim" start --dir "$work/phone" --adb "$adb" --adb-port "$port" \
  --agent-classpath "$build/agent/orvane-agent-host.jar" | head -n1)"

ADB_SERVER_SOCKET="tcp:localhost:$port" HALVERO_ADB="$adb" HALVERO_NO_OPEN= HALVERO_NO_DIALOG= \
  HALVERO_AUTOSTOP_SECONDS=60 "$build/app-dir/engine/orvane-engine" mirror "$serial" >"$work/out" 2>&1 &
engine_pid=$!
for _ in $(seq 200); do grep -q "^Visor local:" "$work/out" && break; sleep 0.1; done
url="$(sed -n 's/^Visor local: //p' "$work/out")"
[ -n "$url" ] || { cat "$work/out"; exit 1; }

ticks() { awk '{print $14 + $15}' "/proc/$engine_pid/stat"; }
hz="$(getconf CLK_TCK)"
sleep 2
t0="$(ticks)"; s0="$(date +%s.%N)"
sleep 20
t1="$(ticks)"; s1="$(date +%s.%N)"
idle="$(python3 -c "print(f'{100.0 * ($t1 - $t0) / $hz / ($s1 - $s0):.2f}')")"
echo "idle session: ${idle}% of one core over $(python3 -c "print(f'{$s1 - $s0:.1f}')") s (goal < 1%)"
echo "resident memory, idle: $(awk '/VmRSS/ {print $2, $3}' "/proc/$engine_pid/status")"

curl -s -o /dev/null --max-time 15 "${url}stream" &
curl -s -o /dev/null --max-time 15 "${url}audio" &
sleep 14
echo "resident memory, streaming: $(awk '/VmRSS/ {print $2, $3}' "/proc/$engine_pid/status")" \
  "(peak $(awk '/VmHWM/ {print $2, $3}' "/proc/$engine_pid/status"); goal < 40 MB)"
wait
