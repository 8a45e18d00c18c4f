#!/bin/bash
# A stand-in powershell.exe for tests. It copies every script it is given to
# $ORVANE_PS_RECORD (numbered, in call order) and answers per $ORVANE_PS_SCENARIO:
#   plain:<text>      print <text> (a plain run)
#   elevated:<text>   the elevated step printed <text> (UTF-8 with a byte-order mark)
#   denied            the administrator prompt was declined
#   silent            the elevated step printed nothing
#   hang              the launcher never returns
set -u
file=""
while [ $# -gt 0 ]; do
  if [ "$1" = "-File" ]; then file="$2"; shift; fi
  shift
done
n=$(ls "$ORVANE_PS_RECORD" 2>/dev/null | wc -l)
cp "$file" "$ORVANE_PS_RECORD/$(printf '%02d' "$n")-$(basename "$file")" 2>/dev/null
name=$(basename "$file")
scenario="${ORVANE_PS_SCENARIO:-}"
case "$name" in
  vobra_elev_run_*)
    stamp="${name#vobra_elev_run_}"; stamp="${stamp%.ps1}"
    out="$(dirname "$file")/vobra_elev_${stamp}.out"
    wrapped="$(dirname "$file")/vobra_elev_${stamp}.ps1"
    cp "$wrapped" "$ORVANE_PS_RECORD/$(printf '%02d' "$n")-wrapped.ps1"
    case "$scenario" in
      elevated:*) printf '\xef\xbb\xbf%s\r\n' "${scenario#elevated:}" > "$out" ;;
      denied) printf '\xef\xbb\xbfUAC_DENIED\r\n' > "$out" ;;
      silent) ;;
      hang) exec sleep 600 ;;
    esac
    ;;
  *)
    case "$scenario" in
      plain:*) printf '%s\n' "${scenario#plain:}" ;;
    esac
    ;;
esac
exit 0
