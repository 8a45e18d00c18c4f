#!/bin/bash
# A stand-in powershell.exe for tests. It decodes the -EncodedCommand it is
# given (UTF-16LE in Base64) and keeps it in $ORVANE_PS_RECORD, numbered in
# call order: NN-plain.ps1 for a plain run; NN-launcher.ps1 and the elevated
# script it hands on (from $ORVANE_ELEVATED_COMMAND, encoded the same way),
# NN-wrapped.ps1, for an elevated one, with NN-args (the
# arguments, one a line) and NN-temp (what the temporary folder held while
# the prompt would be showing). It answers per $ORVANE_PS_SCENARIO:
#   plain:<text>      print <text> (a plain run)
#   elevated:<text>   the elevated step printed <text> (UTF-8 with a byte-order mark)
#   denied            the administrator prompt was declined
#   silent            the elevated step printed nothing
#   hang              the launcher never returns
set -u
decode() { printf '%s' "$1" | base64 -d | iconv -f UTF-16LE -t UTF-8; }

encoded=""
args=("$@")
while [ $# -gt 0 ]; do
  if [ "$1" = "-EncodedCommand" ]; then encoded="$2"; shift; fi
  shift
done
n=$(printf '%02d' "$(ls "$ORVANE_PS_RECORD" 2>/dev/null | cut -c1-2 | sort -u | wc -l)")
printf '%s\n' "${args[@]}" > "$ORVANE_PS_RECORD/$n-args"
script=$(decode "$encoded"; printf x)
script=${script%x}
scenario="${ORVANE_PS_SCENARIO:-}"
case "$script" in
  *"-Verb RunAs"*)
    printf '%s' "$script" > "$ORVANE_PS_RECORD/$n-launcher.ps1"
    ls -A "${TMPDIR:-/tmp}" > "$ORVANE_PS_RECORD/$n-temp"
    wrapped=$(decode "${ORVANE_ELEVATED_COMMAND:-}"; printf x)
    wrapped=${wrapped%x}
    printf '%s' "$wrapped" > "$ORVANE_PS_RECORD/$n-wrapped.ps1"
    # The output file named in the wrapped script's last line (a single-quoted literal).
    out=$(printf '%s' "$wrapped" | sed -n "s/.*Out-File -FilePath '\(.*\)' -Encoding utf8\$/\1/p" | tail -1 | sed "s/''/'/g")
    case "$scenario" in
      elevated:*) printf '\xef\xbb\xbf%s\r\n' "${scenario#elevated:}" > "$out" ;;
      denied) printf '\xef\xbb\xbfUAC_DENIED\r\n' > "$out" ;;
      silent) ;;
      hang) exec sleep 600 ;;
    esac
    ;;
  *)
    printf '%s' "$script" > "$ORVANE_PS_RECORD/$n-plain.ps1"
    case "$scenario" in
      plain:*) printf '%s\n' "${scenario#plain:}" ;;
    esac
    ;;
esac
exit 0
