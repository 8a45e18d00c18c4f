# Orvane connection watcher: keeps the user's saved wireless phones connected.
# Started hidden at every PC start-up by the scheduled task; runs until stopped.
# Every few seconds it reconnects each saved address that adb does not list,
# and, when a phone moved to a new port, finds it again through adb's mDNS
# listing by the phone's serial. One adb call at a time, each with a limit.
$ErrorActionPreference = 'Continue'
$appDir = Split-Path -Parent $MyInvocation.MyCommand.Path
$dataDir = Join-Path $env:APPDATA 'com.vobra.assistant'
$devicesFile = Join-Path $dataDir 'devices.json'
$logFile = Join-Path $dataDir 'watcher.log'
$adb = Join-Path $appDir 'platform-tools\adb.exe'
if (-not (Test-Path -LiteralPath $adb -PathType Leaf)) { $adb = 'adb' }
New-Item -ItemType Directory -Force -Path $dataDir | Out-Null

# One watcher per user.
$created = $false
$mutex = New-Object System.Threading.Mutex($true, 'Local\OrvaneConnectionWatcher', [ref]$created)
if (-not $created) { exit 0 }

function Write-WatcherLog([string]$message) {
  if ((Test-Path -LiteralPath $logFile) -and ((Get-Item -LiteralPath $logFile).Length -gt 262144)) {
    Move-Item -LiteralPath $logFile -Destination ($logFile + '.1') -Force
  }
  $stamp = [DateTimeOffset]::UtcNow.ToUnixTimeSeconds()
  Add-Content -LiteralPath $logFile -Value ("[" + $stamp + "] " + $message) -Encoding UTF8
}

function Invoke-Adb([string[]]$arguments, [int]$seconds) {
  $info = New-Object System.Diagnostics.ProcessStartInfo
  $info.FileName = $adb
  $info.Arguments = ($arguments | ForEach-Object { '"' + ($_ -replace '"', '\"') + '"' }) -join ' '
  $info.UseShellExecute = $false
  $info.CreateNoWindow = $true
  $info.RedirectStandardOutput = $true
  $info.RedirectStandardError = $true
  try { $p = [System.Diagnostics.Process]::Start($info) } catch { return '' }
  $out = $p.StandardOutput.ReadToEndAsync()
  $err = $p.StandardError.ReadToEndAsync()
  if (-not $p.WaitForExit($seconds * 1000)) { try { $p.Kill() } catch { }; return '' }
  return ($out.Result + $err.Result)
}

function Test-Connected([string]$listing, [string]$target) {
  foreach ($line in ($listing -split "`n")) {
    $f = $line.Trim() -split '\s+'
    if ($f.Count -ge 2 -and $f[0] -eq $target -and $f[1] -eq 'device') { return $true }
  }
  return $false
}

function Connect-Address([string]$address) {
  $out = Invoke-Adb @('connect', $address) 15
  return (($out -match 'connected to' -or $out -match 'already connected') -and -not ($out -match 'failed|cannot|unable'))
}

# The saved phones. Windows PowerShell 5.1 (the scheduled task's) hands a JSON
# array on as one object, PowerShell 7 one object per element: foreach takes
# either apart. A file that cannot be read is said once in the log.
$script:devicesProblem = ''
function Read-SavedDevices {
  $problem = ''
  $devices = @()
  try {
    $parsed = Get-Content -LiteralPath $devicesFile -Raw -ErrorAction Stop | ConvertFrom-Json -ErrorAction Stop
    $devices = @(foreach ($d in $parsed) { $d })
  } catch {
    $problem = 'cannot read ' + $devicesFile + ': ' + $_.Exception.Message
  }
  if ($problem -ne $script:devicesProblem) {
    if ($problem -ne '') { Write-WatcherLog $problem } else { Write-WatcherLog ('reading ' + $devicesFile + ' again') }
    $script:devicesProblem = $problem
  }
  return $devices
}

Write-WatcherLog ("watcher started (adb: " + $adb + ")")
while ($true) {
  $devices = Read-SavedDevices
  $listing = Invoke-Adb @('devices') 15
  foreach ($d in $devices) {
    $address = [string]$d.host_port
    if ($address -notmatch '^[0-9.]+:[0-9]+$') { continue }
    if (Test-Connected $listing $address) { continue }
    if (Connect-Address $address) { Write-WatcherLog ("reconnected " + $address); continue }
    $serial = [string]$d.serial
    if ([string]::IsNullOrEmpty($serial)) { continue }
    foreach ($line in ((Invoke-Adb @('mdns', 'services') 10) -split "`n")) {
      $f = $line.Trim() -split '\s+'
      # An instance is named "adb-<serial>-<suffix>": the serial must be the whole middle.
      if ($f.Count -ge 3 -and $f[0] -cmatch '^adb-(.+)-[^-]*$' -and $Matches[1] -ceq $serial -and $line -match '_adb-tls-connect') {
        $moved = $f[$f.Count - 1]
        if ($moved -ne $address -and -not (Test-Connected $listing $moved) -and (Connect-Address $moved)) {
          Write-WatcherLog ("reconnected " + $serial + " at its new address " + $moved)
        }
        break
      }
    }
  }
  Start-Sleep -Seconds 30
}
