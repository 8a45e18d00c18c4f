# Stand-ins, for tests under PowerShell 7 on Linux, of what only Windows has:
# the firewall and scheduled-task cmdlets and the administrator prompt. They
# keep their state in $env:ORVANE_WINDOWS_STATE (rules.json, tasks.json) and
# log each change to calls.log there. Their parameters are the real cmdlets'
# names, so a script that passes a wrong one fails here as it would there.
#   ORVANE_UAC=decline          the administrator prompt is declined
#   ORVANE_JSON_AS_ONE=1        ConvertFrom-Json as in Windows PowerShell 5.1:
#                               a JSON array goes on as one object
#   ORVANE_SLEEP_ENDS_RUN=1     Start-Sleep ends the run (one pass of a loop)

# The items of a state file, one by one (callers collect them with @()).
function Get-StandinState([string]$name) {
  $file = Join-Path $env:ORVANE_WINDOWS_STATE ($name + '.json')
  if (Test-Path -LiteralPath $file) { Get-Content -LiteralPath $file -Raw | Microsoft.PowerShell.Utility\ConvertFrom-Json }
}

function Set-StandinState([string]$name, $items) {
  $file = Join-Path $env:ORVANE_WINDOWS_STATE ($name + '.json')
  Microsoft.PowerShell.Utility\ConvertTo-Json -InputObject @($items) -Depth 6 | Set-Content -LiteralPath $file
}

function Write-StandinCall([string]$line) {
  Add-Content -LiteralPath (Join-Path $env:ORVANE_WINDOWS_STATE 'calls.log') -Value $line
}

# ---- Firewall ----

function Get-NetFirewallApplicationFilter {
  [CmdletBinding()]
  param([string]$Program, [Parameter(ValueFromPipeline = $true)]$AssociatedNetFirewallRule)
  process {
    if ($null -ne $AssociatedNetFirewallRule) {
      [pscustomobject]@{ Program = $AssociatedNetFirewallRule.Program; RuleName = $AssociatedNetFirewallRule.Name }
      return
    }
    $found = @(Get-StandinState 'rules' | Where-Object { $_.Program -eq $Program })
    if ($found.Count -eq 0) { Write-Error "No MSFT_NetApplicationFilter objects found with property 'Program' equal to '$Program'."; return }
    foreach ($rule in $found) { [pscustomobject]@{ Program = $rule.Program; RuleName = $rule.Name } }
  }
}

function Get-NetFirewallRule {
  [CmdletBinding()]
  param([string]$DisplayName, [Parameter(ValueFromPipeline = $true)]$AssociatedNetFirewallApplicationFilter)
  process {
    $rules = @(Get-StandinState 'rules')
    if ($null -ne $AssociatedNetFirewallApplicationFilter) {
      $rules | Where-Object { $_.Name -eq $AssociatedNetFirewallApplicationFilter.RuleName }
      return
    }
    $found = @($rules | Where-Object { $_.DisplayName -eq $DisplayName })
    if ($found.Count -eq 0) { Write-Error "No MSFT_NetFirewallRule objects found with property 'DisplayName' equal to '$DisplayName'."; return }
    $found
  }
}

function Remove-NetFirewallRule {
  [CmdletBinding()]
  param([Parameter(Mandatory = $true)]$InputObject)
  Set-StandinState 'rules' @(Get-StandinState 'rules' | Where-Object { $_.Name -ne $InputObject.Name })
  Write-StandinCall ('Remove-NetFirewallRule ' + $InputObject.DisplayName + ' ' + $InputObject.Program)
}

function New-NetFirewallRule {
  [CmdletBinding()]
  param([Parameter(Mandatory = $true)][string]$DisplayName,
        [ValidateSet('Inbound', 'Outbound')][string]$Direction = 'Inbound',
        [string]$Program = 'Any', [ValidateSet('Allow', 'Block')][string]$Action = 'Allow',
        [string]$Profile = 'Any', [string]$Protocol = 'Any', [string]$LocalPort = 'Any')
  if ($env:ORVANE_FIREWALL_FAILS) { throw $env:ORVANE_FIREWALL_FAILS }
  $rule = [pscustomobject]@{ Name = [guid]::NewGuid().ToString(); DisplayName = $DisplayName; Direction = $Direction;
                             Program = $Program; Action = $Action; Enabled = 'True'; Profile = $Profile;
                             Protocol = $Protocol; LocalPort = $LocalPort }
  Set-StandinState 'rules' (@(Get-StandinState 'rules') + $rule)
  Write-StandinCall ('New-NetFirewallRule ' + $DisplayName + ' ' + $Direction + ' ' + $Program)
  $rule
}

# ---- Scheduled tasks ----

function New-ScheduledTaskAction {
  [CmdletBinding()]
  param([Parameter(Mandatory = $true)][string]$Execute, [string]$Argument)
  [pscustomobject]@{ Execute = $Execute; Arguments = $Argument }
}

function New-ScheduledTaskTrigger {
  [CmdletBinding()]
  param([switch]$AtStartup, [switch]$AtLogOn)
  [pscustomobject]@{ AtStartup = [bool]$AtStartup; AtLogOn = [bool]$AtLogOn }
}

function New-ScheduledTaskPrincipal {
  [CmdletBinding()]
  param([Parameter(Mandatory = $true)][string]$UserId,
        [ValidateSet('S4U', 'Interactive', 'Password', 'ServiceAccount')][string]$LogonType,
        [ValidateSet('Limited', 'Highest')][string]$RunLevel = 'Limited')
  [pscustomobject]@{ UserId = $UserId; LogonType = $LogonType; RunLevel = $RunLevel }
}

function New-ScheduledTaskSettingsSet {
  [CmdletBinding()]
  param([switch]$AllowStartIfOnBatteries, [switch]$DontStopIfGoingOnBatteries, [switch]$StartWhenAvailable,
        [int]$RestartCount, [TimeSpan]$RestartInterval, [TimeSpan]$ExecutionTimeLimit)
  [pscustomobject]@{ AllowStartIfOnBatteries = [bool]$AllowStartIfOnBatteries;
                     DontStopIfGoingOnBatteries = [bool]$DontStopIfGoingOnBatteries;
                     StartWhenAvailable = [bool]$StartWhenAvailable; RestartCount = $RestartCount;
                     RestartInterval = [string]$RestartInterval; ExecutionTimeLimit = [string]$ExecutionTimeLimit }
}

function Register-ScheduledTask {
  [CmdletBinding()]
  param([Parameter(Mandatory = $true)][string]$TaskName, $Action, $Trigger, $Principal, $Settings, [switch]$Force)
  $tasks = @(Get-StandinState 'tasks' | Where-Object { $_.TaskName -ne $TaskName })
  if (-not $Force -and $tasks.Count -ne @(Get-StandinState 'tasks').Count) { throw "Cannot create a file when that file already exists." }
  $task = [pscustomobject]@{ TaskName = $TaskName; State = 'Ready'; Actions = @($Action); Triggers = @($Trigger);
                             Principal = $Principal; Settings = $Settings }
  Set-StandinState 'tasks' ($tasks + $task)
  Write-StandinCall ('Register-ScheduledTask ' + $TaskName)
  $task
}

function Get-ScheduledTask {
  [CmdletBinding()]
  param([string]$TaskName)
  $found = @(Get-StandinState 'tasks' | Where-Object { $_.TaskName -eq $TaskName })
  if ($found.Count -eq 0) { Write-Error "No MSFT_ScheduledTask objects found with property 'TaskName' equal to '$TaskName'."; return }
  $found
}

function Set-StandinTaskState([string]$TaskName, [string]$State) {
  $tasks = @(Get-StandinState 'tasks')
  $task = $tasks | Where-Object { $_.TaskName -eq $TaskName }
  if ($null -eq $task) { throw "The system cannot find the file specified." }
  $task.State = $State
  Set-StandinState 'tasks' $tasks
}

function Enable-ScheduledTask {
  [CmdletBinding()]
  param([Parameter(Mandatory = $true)][string]$TaskName)
  Set-StandinTaskState $TaskName 'Ready'
  Write-StandinCall ('Enable-ScheduledTask ' + $TaskName)
}

function Start-ScheduledTask {
  [CmdletBinding()]
  param([Parameter(Mandatory = $true)][string]$TaskName)
  Set-StandinTaskState $TaskName 'Running'
  Write-StandinCall ('Start-ScheduledTask ' + $TaskName)
}

function Unregister-ScheduledTask {
  [CmdletBinding(SupportsShouldProcess = $true, ConfirmImpact = 'High')]
  param([Parameter(Mandatory = $true)][string]$TaskName)
  if (-not $PSCmdlet.ShouldProcess($TaskName)) { return }
  Set-StandinState 'tasks' @(Get-StandinState 'tasks' | Where-Object { $_.TaskName -ne $TaskName })
  Write-StandinCall ('Unregister-ScheduledTask ' + $TaskName)
}

# ---- The administrator prompt ----

# Start-Process -Verb RunAs: the prompt. Declined, it fails as Windows' does;
# approved, the script file named by -File in the argument line runs (in this
# process) and the argument line is kept in elevated-command-lines.txt.
function Start-Process {
  [CmdletBinding()]
  param([Parameter(Mandatory = $true)][string]$FilePath, [string]$ArgumentList, [string]$Verb,
        [ValidateSet('Normal', 'Hidden', 'Minimized', 'Maximized')][string]$WindowStyle, [switch]$Wait, [switch]$PassThru)
  Add-Content -LiteralPath (Join-Path $env:ORVANE_WINDOWS_STATE 'elevated-command-lines.txt') -Value $ArgumentList
  Write-StandinCall ('Start-Process ' + $FilePath + ' -Verb ' + $Verb + ' -WindowStyle ' + $WindowStyle + ' -Wait:' + $Wait)
  if ($env:ORVANE_UAC -eq 'decline') { throw 'This command cannot be run due to the error: The operation was canceled by the user.' }
  if ($ArgumentList -notmatch '-File "([^"]+)"') { throw ('no script file in the argument line: ' + $ArgumentList) }
  & $Matches[1]
  if ($PassThru) { [pscustomobject]@{ ExitCode = 0 } }
}

if ($env:ORVANE_JSON_AS_ONE -eq '1') {
  function ConvertFrom-Json {
    [CmdletBinding()]
    param([Parameter(ValueFromPipeline = $true)][string]$InputObject)
    begin { $text = @() }
    process { $text += $InputObject }
    end { Microsoft.PowerShell.Utility\ConvertFrom-Json -InputObject ($text -join "`n") -NoEnumerate }
  }
}

if ($env:ORVANE_SLEEP_ENDS_RUN -eq '1') {
  function Start-Sleep { exit 0 }
}
