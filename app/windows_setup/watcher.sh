#!/bin/sh
# Orvane connection watcher: keeps the user's saved wireless phones connected.
# Started at every sign-in by the user service; runs quietly until stopped.
# Every few seconds it reconnects each saved address that adb does not list,
# and, when a phone moved to a new port, finds it again through adb's mDNS
# listing by the phone's serial. Each adb call has a time limit and runs one
# at a time, so adb processes never pile up.
set -u

app_dir=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd)
data_dir="${XDG_DATA_HOME:-$HOME/.local/share}/com.vobra.assistant"
devices="$data_dir/devices.json"
log_file="$data_dir/watcher.log"
interval="${ORVANE_WATCHER_INTERVAL:-30}"
adb="$app_dir/platform-tools/adb"
[ -x "$adb" ] || adb=adb

mkdir -p "$data_dir" || exit 1

# One watcher per user.
exec 9>"$data_dir/watcher.lock"
if command -v flock >/dev/null 2>&1; then
  flock -n 9 || exit 0
fi

log() {
  if [ -f "$log_file" ] && [ "$(wc -c < "$log_file")" -gt 262144 ]; then
    mv -f "$log_file" "$log_file.1"
  fi
  printf '[%s] %s\n' "$(date +%s)" "$1" >> "$log_file"
}

# "host_port serial" per saved device ("-" when the serial is unknown), read
# from the devices file's one-key-per-line layout.
saved_devices() {
  [ -f "$devices" ] || return 0
  awk '
    /^    "host_port":/ { hp = $0; sub(/^[^:]*: *"/, "", hp); sub(/",? *$/, "", hp) }
    /^    "serial":/    { s = $0; sub(/^[^:]*: */, "", s); sub(/,? *$/, "", s); gsub(/"/, "", s); if (s == "null") s = "-" }
    /^  }/         { if (hp ~ /^[0-9.]+:[0-9]+$/) print hp, (s == "" ? "-" : s); hp = ""; s = "" }
  ' "$devices"
}

connected() {
  printf '%s\n' "$listing" | awk -v t="$1" '$1 == t && $2 == "device" { found = 1 } END { exit !found }'
}

try_connect() {
  out=$(timeout 15 "$adb" connect "$1" 2>&1)
  case "$out" in
    *"connected to"*|*"already connected"*)
      case "$out" in *failed*|*cannot*|*unable*) return 1 ;; esac
      return 0 ;;
  esac
  return 1
}

# The current connect address a phone announces over mDNS, by its serial.
announced_address() {
  timeout 10 "$adb" mdns services 2>/dev/null |
    awk -v s="$1" '
      # An instance is named "adb-<serial>-<suffix>": the serial must be the whole middle.
      /_adb-tls-connect/ && substr($1, 1, 4) == "adb-" {
        n = substr($1, 5); sub(/-[^-]*$/, "", n)
        if (n == s) { print $NF; exit }
      }'
}

log "watcher started (adb: $adb)"
while :; do
  listing=$(timeout 15 "$adb" devices 2>/dev/null)
  saved_devices | while read -r address serial; do
    connected "$address" && continue
    if try_connect "$address"; then
      log "reconnected $address"
      continue
    fi
    [ "$serial" = "-" ] && continue
    moved=$(announced_address "$serial")
    if [ -n "$moved" ] && [ "$moved" != "$address" ] && ! connected "$moved"; then
      if try_connect "$moved"; then
        log "reconnected $serial at its new address $moved"
      fi
    fi
  done
  [ "${ORVANE_WATCHER_ONCE:-}" = "1" ] && break
  sleep "$interval"
done
