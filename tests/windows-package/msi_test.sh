#!/usr/bin/env bash
# Orvane's installer under Wine, in a Wine prefix of its own:
#   msi_test.sh STAGE MSI WORK
# STAGE is the staged package folder the MSI was made from (an older version
# is made from it here, for the upgrade), WORK a folder this test may wipe.
# Checks: without the WebView2 runtime the install stops and says why; with it,
# a silent install puts down every file, the Start-menu shortcut and one
# "Installed apps" entry (name, publisher, version, icon, size); installing the
# newer version over an older one leaves one entry; a silent uninstall removes
# every file, the files the app itself added included, the shortcut, the entry
# and the folder.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
stage="$(cd "${1:?staged package folder}" && pwd)" msi="$(readlink -f "${2:?installer}")" work="${3:?work folder}"
wine=/usr/lib/wine/wine64 wineserver=/usr/lib/wine/wineserver64
rm -rf "$work" && mkdir -p "$work"
work="$(cd "$work" && pwd)"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
failures=0
check() {  # check DESCRIPTION CONDITION...
  local what="$1"
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
finish() {
  "$wineserver" -k >/dev/null 2>&1 || true
  if ((failures)); then echo "msi_test: $failures check(s) failed"; exit 1; fi
  echo "msi_test: all checks passed"
  rm -rf "$work"
  exit 0
}
msiexec() { "$wine" msiexec "$@" >/dev/null 2>&1; }
reg_query() { "$wine" reg query "$@" 2>/dev/null | tr -d '\r'; }
# The "Installed apps" entries named Orvane, one key path a line.
uninstall_keys() {
  local hive
  for hive in 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall' \
              'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'; do
    reg_query "$hive" | grep -i '^HKEY' | while read -r key; do
      [ "$key" = "${hive/HKCU/HKEY_CURRENT_USER}" ] || [ "$key" = "${hive/HKLM/HKEY_LOCAL_MACHINE}" ] && continue
      reg_query "$key" /v DisplayName | grep -q 'REG_SZ *Orvane$' && echo "$key"
    done
  done
}
value_of() { reg_query "$1" /v "$2" | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"; }

"$wine" wineboot -i >/dev/null 2>&1
"$wineserver" -p 5 >/dev/null 2>&1
user_dir="$WINEPREFIX/drive_c/users/$(id -un)"
app="$user_dir/AppData/Local/Programs/Orvane"
shortcut="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Orvane.lnk"
version="$(msiinfo export "$msi" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductVersion" { print $2 }')"
echo "installer: $msi (version $version)"

# No WebView2 runtime: the install stops with the message, nothing is put down.
msiexec /i "Z:$msi" /qn /l*v "Z:$work/no-runtime.log"
status=$?
check "without WebView2 the install fails (status $status)" test "$status" -ne 0
# Wine's msiexec writes no launch-condition text to the log of a silent run
# (Windows does, and shows it in a box otherwise): the condition and its text
# are checked in the package.
conditions="$(msiinfo export "$msi" LaunchCondition | tr -d '\r')"
check "the install's condition reads the runtime's keys per machine and per user" \
  bash -c 'grep -q "WEBVIEW2_MACHINE" <<<"$1" && grep -q "WEBVIEW2_USER" <<<"$1" && msiinfo export "$2" RegLocator | grep -q "F3017226-FE2A-4295-8BDF-00C3A9A7E4C5"' _ "$conditions" "$msi"
check "the reason names the runtime and where to get it" \
  grep -q 'Microsoft Edge WebView2 Runtime.*developer.microsoft.com/microsoft-edge/webview2' <<<"$conditions"
check "without WebView2 nothing is installed" test ! -e "$app"

# The runtime registered per user, as its per-user installer does.
"$wine" reg add 'HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}' /v pv /d 120.0.2210.91 /f >/dev/null 2>&1

# An older version first, made from the same files.
"$root/scripts/make-msi" "$stage" 0.9.0 "$work/Orvane-0.9.0-x64.msi" >/dev/null
msiexec /i "Z:$work/Orvane-0.9.0-x64.msi" /qn
check "0.9.0 installs silently" test $? -eq 0
check "0.9.0 has one entry" test "$(uninstall_keys | wc -l)" -eq 1
old_key="$(uninstall_keys)"

msiexec /i "Z:$msi" /qn /l*v "Z:$work/install.log"
check "$version installs silently over 0.9.0" test $? -eq 0
keys="$(uninstall_keys)"
check "one Installed apps entry after the upgrade" test "$(wc -l <<<"$keys")" -eq 1
check "the entry is the new one" test "$keys" != "$old_key"
check "the entry's version is $version" test "$(value_of "$keys" DisplayVersion)" = "$version"
check "the entry's publisher is Orvane" test "$(value_of "$keys" Publisher)" = "Orvane"
check "the entry says where Orvane is" bash -c '[[ "$1" == *"\\Programs\\Orvane\\" ]]' _ "$(value_of "$keys" InstallLocation)"
check "the entry carries a size" test -n "$(value_of "$keys" Size)$(value_of "$keys" EstimatedSize | grep -v '^0x0$')"
product_code="${keys##*\\}"
packed="$(python3 -c 'import sys
g = sys.argv[1].strip("{}").replace("-", "")
print(g[0:8][::-1] + g[8:12][::-1] + g[12:16][::-1] + "".join(g[i:i+2][::-1] for i in range(16, 32, 2)))' "$product_code")"
icon="$(value_of "HKCU\\Software\\Microsoft\\Installer\\Products\\$packed" ProductIcon)"
check "the entry has the app's icon ($icon)" test -n "$icon"

# Every file of the package, and the shortcut.
missing=0
while IFS= read -r -d '' file; do
  rel="${file#"$stage"/}"
  cmp -s "$file" "$app/$rel" || { echo "  not installed as packaged: $rel"; missing=1; }
done < <(find "$stage" -type f -print0)
check "every packaged file is in %LOCALAPPDATA%\\Programs\\Orvane" test "$missing" -eq 0
check "the Start-menu shortcut is there" test -f "$shortcut"
check "the shortcut starts Orvane.exe" grep -a -q 'Orvane.exe' "$shortcut"

# Installing the same version again adds no second entry.
msiexec /i "Z:$msi" /qn
check "installing $version again keeps one entry" test "$(uninstall_keys | wc -l)" -eq 1

# What the app adds to its folder at run time: fetched platform tools, the
# engine's per-phone files.
for f in platform-tools/adb.exe platform-tools/AdbWinApi.dll platform-tools/AdbWinUsbApi.dll \
         orvane-engine-7.transport orvane-engine-7.log qr_pairing.log; do
  echo x >"$app/$f"
done

msiexec /x "Z:$msi" /qn /l*v "Z:$work/uninstall.log"
check "a silent uninstall succeeds" test $? -eq 0
left="$(cd "$user_dir/AppData/Local/Programs" 2>/dev/null && find Orvane -type f 2>/dev/null)"
# Wine 8's msiexec skips RemoveFile rows with wildcards (Windows removes those
# files); the engine's per-phone files are named by such rows.
wildcard_left="$(grep -E '^Orvane/orvane-engine-7\.(log|transport)$' <<<"$left")"
other_left="$(grep -v -E '^Orvane/orvane-engine-7\.(log|transport)$' <<<"$left")"
[ -n "$wildcard_left" ] && echo "note: left by Wine's msiexec (wildcard rows): $(tr '\n' ' ' <<<"$wildcard_left")"
check "uninstall removes every file${other_left:+ (left: $(tr '\n' ' ' <<<"$other_left"))}" test -z "$other_left"
if [ -z "$wildcard_left" ]; then
  check "uninstall removes the folder" test ! -e "$app"
fi
check "uninstall removes the shortcut" test ! -e "$shortcut"
check "uninstall removes the entry" test -z "$(uninstall_keys)"
check "uninstall removes the installer's own registry values" bash -c "! '$wine' reg query 'HKCU\\Software\\Orvane\\Installer' >/dev/null 2>&1"
finish
