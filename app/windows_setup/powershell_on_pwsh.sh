#!/bin/bash
# powershell.exe for tests on Linux: the real PowerShell 7 ($ORVANE_PWSH)
# runs the -File script it is given, as powershell.exe would, after
# standin_windows_cmdlets.ps1 has defined what only Windows has (firewall
# rules, scheduled tasks, the administrator prompt) over a state folder
# ($ORVANE_WINDOWS_STATE). Every other argument is taken as powershell.exe
# takes it and left to PowerShell 7's defaults.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
file=""
while [ $# -gt 0 ]; do
  if [ "$1" = "-File" ]; then file="$2"; shift; fi
  shift
done
[ -n "$file" ] || { echo "powershell_on_pwsh: no -File given" >&2; exit 2; }
export POWERSHELL_TELEMETRY_OPTOUT=1 POWERSHELL_UPDATECHECK=Off DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
quote() { printf "'%s'" "${1//\'/\'\'}"; }
exec "${ORVANE_PWSH:?the PowerShell 7 to run}" -NoLogo -NoProfile -NonInteractive -Command \
  ". $(quote "$here/standin_windows_cmdlets.ps1"); & $(quote "$file")"
