#!/usr/bin/env bash
# The capture device's manual page against the device's configuration: it
# renders without a warning or left-over markup, and describes every field
# of the device's definition and every device argument.
#   man_page_test.sh PAGE CONF
set -u
page=$1 conf=$2
failed=0
fail() {
  echo "FAIL $*"
  failed=1
}
[ -s "$page" ] || { echo "FAIL no manual page at $page"; exit 1; }
text=$(groff -man -Tascii -P-cbou -rLL=250n -ww "$page" 2>"$page.warnings")
[ -s "$page.warnings" ] && fail "groff warns: $(cat "$page.warnings")"
rm -f "$page.warnings"
left=$(grep -nE '(^|[^[:alnum:]_])_[[:alnum:]]+_($|[^[:alnum:]_])|(^|[[:space:](])\*[[:alnum:]-]+\*([[:space:]),.;:]|$)' <<<"$text")
[ -z "$left" ] || fail "markup left in the rendered page: $left"

# The arguments (@args [ A B ]) and the fields set from them (field $A).
args=$(sed -n -E 's/^[[:space:]]*@args \[ (.*) \]/\1/p' "$conf")
[ -n "$args" ] || fail "no @args in $conf"
for arg in $args; do
  grep -qE "(^|[^[:alnum:]])$arg=" <<<"$text" || fail "the page does not show the argument $arg="
  field=$(sed -n -E "s/^[[:space:]]*([a-z]+) \\\$$arg\$/\1/p" "$conf")
  [ -n "$field" ] || fail "no field takes \$$arg in $conf"
  grep -qE "^ {7}$field " <<<"$text" || fail "no paragraph of PARAMETERS describes $field"
done
for file in "50-zelaudio.conf" "libasound_module_pcm_zelaudio.so" "/etc/alsa/conf.d" "~/.asoundrc"; do
  grep -qF -- "$file" <<<"$text" || fail "the page does not name $file"
done
exit $failed
