#!/usr/bin/env bash
# Orvane.exe and engine\orvane-engine.exe as a Windows user without the
# WebView2 runtime starts them (run under Wine, which has none):
#   windows_programs_test.sh APP_DIR ADB_STANDIN_EXE WINE_RUN
# Orvane.exe must say on standard error that the Microsoft WebView2 Runtime is
# missing and end with status 101; the engine, told to mirror a phone the
# stand-in adb reports, must end with its "Error: " line and status 1. Neither
# may crash.
set -uo pipefail
app_dir="${1:?app folder}" standin="${2:?adb-standin.exe}" wine_run="${3:?wine-run}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check DESCRIPTION CONDITION...
  local what="$1"
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# Runs a Windows program; its status in $status, its standard error in the
# given file. Both programs always say something on standard error before
# they end, so silence with a status means Wine did not get as far as their
# main (seen once in a busy run): that run is shown with Wine's own error
# messages and the program runs again, to be judged on that run.
run_program() {  # run_program ERR_FILE PROGRAM [ARGS...]
  local err="$1"
  shift
  "$wine_run" "$@" >"${err%.err}.out" 2>"$err"
  status=$?
  if [ "$status" -ne 0 ] && [ ! -s "$err" ]; then
    echo "note: $(basename "$1") ended with status $status and said nothing; Wine's errors of a second run:"
    WINEDEBUG=err+all "$wine_run" "$@" 2>&1 >/dev/null | grep -v '^$' | head -n 20 | sed 's/^/  /'
    "$wine_run" "$@" >"${err%.err}.out" 2>"$err"
    status=$?
  fi
}

# The app: no window without the runtime, a message that names it.
run_program "$work/app.err" "$app_dir/Orvane.exe"
echo "Orvane.exe: status $status, standard error:"
sed 's/^/  /' "$work/app.err"
check "Orvane.exe ends with status 101" test "$status" -eq 101
check "Orvane.exe names the WebView2 runtime" grep -q "Microsoft WebView2 Runtime" "$work/app.err"
check "Orvane.exe does not crash" bash -c "! grep -qiE 'unhandled|page fault|exception' '$work/app.err'"

# The app without the WebView2 loader beside it: the same message and status.
mkdir -p "$work/alone"
cp "$app_dir/Orvane.exe" "$work/alone/"
run_program "$work/alone.err" "$work/alone/Orvane.exe"
echo "Orvane.exe without WebView2Loader.dll: status $status, standard error:"
sed 's/^/  /' "$work/alone.err"
check "Orvane.exe without the loader ends with status 101" test "$status" -eq 101
check "Orvane.exe without the loader names it and the runtime" \
  bash -c "grep -q 'WebView2Loader.dll' '$work/alone.err' && grep -q 'Microsoft WebView2 Runtime' '$work/alone.err'"

# The engine: a phone "X" the stand-in adb reports, every other call refused.
cp "$standin" "$work/adb.exe"
printf '%s' '{"rules":[{"args":["devices","-l"],"stdout":"List of devices attached\nX\tdevice product:p model:Pixel device:d transport_id:1\n"}],"fallback":{"stderr":"error: closed\n","exit":1}}' >"$work/script.json"
HALVERO_NO_DIALOG=1 HALVERO_ADB="Z:$work/adb.exe" ORVANE_ADB_SCRIPT="Z:$work/script.json" \
  run_program "$work/engine.err" "$app_dir/engine/orvane-engine.exe" mirror X </dev/null
echo "orvane-engine.exe mirror X: status $status, standard error:"
sed 's/^/  /' "$work/engine.err"
last="$(tr -d '\r' <"$work/engine.err" | grep -v '^$' | tail -n 1)"
check "the engine ends with status 1" test "$status" -eq 1
check "the engine's last line is its error" bash -c '[[ "$1" == "Error: "* ]]' _ "$last"
check "the engine asked the stand-in adb" test -s "$work/script.json.log"

[ "$failures" -eq 0 ]
