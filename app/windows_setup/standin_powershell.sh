#!/bin/bash
# A stand-in powershell.exe for tests. It keeps the script file it is given
# (-File) in $ORVANE_PS_RECORD, byte for byte, numbered in call order:
# NN-plain.ps1 for a plain run; NN-launcher.ps1 and the elevated script the
# launcher names, NN-wrapped.ps1, for an elevated one, with NN-args (the
# arguments, one a line) and NN-temp (what the temporary folder held while
# the prompt would be showing). It answers per $ORVANE_PS_SCENARIO:
#   plain:<text>      print <text> (a plain run)
#   elevated:<text>   the elevated step printed <text> (UTF-8 with a byte-order mark)
#   denied            the administrator prompt was declined
#   silent            the elevated step printed nothing
#   hang              the launcher never returns
set -u
file=""
args=("$@")
while [ $# -gt 0 ]; do
  if [ "$1" = "-File" ]; then file="$2"; shift; fi
  shift
done
n=$(printf '%02d' "$(ls "$ORVANE_PS_RECORD" 2>/dev/null | cut -c1-2 | sort -u | wc -l)")
printf '%s\n' "${args[@]}" > "$ORVANE_PS_RECORD/$n-args"
scenario="${ORVANE_PS_SCENARIO:-}"
if grep -q -- '-Verb RunAs' "$file"; then
  cp "$file" "$ORVANE_PS_RECORD/$n-launcher.ps1"
  ls -A "${TMPDIR:-/tmp}" > "$ORVANE_PS_RECORD/$n-temp"
  # The elevated script: the -File argument inside the single-quoted -ArgumentList.
  elevated=$(sed -n "s/.*-File \"\(.*\)\"' -Verb RunAs.*/\1/p" "$file" | sed "s/''/'/g")
  cp "$elevated" "$ORVANE_PS_RECORD/$n-wrapped.ps1"
  # The output file named in the wrapped script's last line (a single-quoted literal).
  out=$(sed -n "s/.*Out-File -FilePath '\(.*\)' -Encoding utf8\$/\1/p" "$elevated" | tail -1 | sed "s/''/'/g")
  case "$scenario" in
    elevated:*) printf '\xef\xbb\xbf%s\r\n' "${scenario#elevated:}" > "$out" ;;
    denied) printf '\xef\xbb\xbfUAC_DENIED\r\n' > "$out" ;;
    silent) ;;
    hang) exec sleep 600 ;;
  esac
else
  cp "$file" "$ORVANE_PS_RECORD/$n-plain.ps1"
  case "$scenario" in
    plain:*) printf '%s\n' "${scenario#plain:}" ;;
  esac
fi
exit 0
