#!/usr/bin/env bash
# Each tool's manual page against the tool itself: every option that its
# --help lists (for zelaudio, also each command's --help) is described in the
# page, every option the page describes is one the tool has, the exit
# statuses that --help gives are those of the page's EXIT STATUS, and the
# page renders without a warning or left-over markup. The library's page
# describes every function, codec, channel count and error code that the
# public header declares.
#   man_pages_test.sh PAGE_DIR ZELAUDIO ZELAUDIO_MEDIAD ZELAUDIO_MEDIAD_RUN HEADER
set -u
pages=$1 cli=$2 daemon=$3 runner=$4 header=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

fail() {
  echo "FAIL $*"
  failed=1
}

# The options of a help text: the words in its option column.
help_options() {
  sed -n -E 's/^[[:space:]]+(-[[:alnum:]]), (--[[:alnum:]][[:alnum:]-]*).*/\1\n\2/p
             s/^[[:space:]]+(--[[:alnum:]][[:alnum:]-]*).*/\1/p' "$1" | sort -u
}

# The options that head a paragraph of the page.
page_options() {
  sed -n -E 's/^\\fB(-[[:alnum:]])\\fR, \\fB(--[[:alnum:]][[:alnum:]-]*).*/\1\n\2/p
             s/^\\fB(--[[:alnum:]][[:alnum:]-]*)\\fR.*/\1/p' "$1" | sort -u
}

# The numbers in the help's "Exit status:" paragraph.
help_statuses() {
  sed -n '/Exit status:/,/^$/p' "$1" | grep -oE '\b[0-9]{1,3}\b' | sort -u
}

# Markup that scdoc left as it was, such as "_N_" after a "+".
check_markup() {  # NAME RENDERED_TEXT
  local left
  left=$(grep -nE '(^|[^[:alnum:]_])_[[:alnum:]]+_($|[^[:alnum:]_])|(^|[[:space:](])\*[[:alnum:]-]+\*([[:space:]),.;:]|$)' "$2")
  [ -z "$left" ] || fail "$1: markup left in the rendered page: $left"
}

# check NAME PAGE HELP...: HELP files hold the tool's help texts.
check() {
  local name=$1 page=$2
  shift 2
  if [ ! -s "$page" ]; then
    fail "$name: no manual page at $page"
    return
  fi
  local text=$work/$name.txt
  groff -man -Tascii -P-cbou -rLL=250n -ww "$page" >"$text" 2>"$work/$name.warnings"
  [ -s "$work/$name.warnings" ] && fail "$name: groff warns: $(cat "$work/$name.warnings")"
  check_markup "$name" "$text"

  cat "$@" >"$work/$name.help"
  help_options "$work/$name.help" >"$work/$name.help-options"
  page_options "$page" >"$work/$name.page-options"
  [ -s "$work/$name.help-options" ] || fail "$name: --help lists no option"
  local option
  while read -r option; do
    grep -qE -- "(^|[^[:alnum:]-])$option([^[:alnum:]-]|$)" "$text" ||
      fail "$name: $option is in --help but not in its page"
    grep -qxF -- "$option" "$work/$name.page-options" ||
      fail "$name: $option is in --help but no paragraph of its page describes it"
  done <"$work/$name.help-options"
  while read -r option; do
    grep -qxF -- "$option" "$work/$name.help-options" ||
      fail "$name: its page describes $option, which --help does not list"
  done <"$work/$name.page-options"

  # The tool's own help (the first text) gives the exit statuses.
  sed -n '/^EXIT STATUS/,/^[A-Z]/p' "$text" >"$work/$name.exit"
  [ -s "$work/$name.exit" ] || fail "$name: its page has no EXIT STATUS"
  local statuses
  statuses=$(help_statuses "$1")
  [ -n "$statuses" ] || fail "$name: --help gives no exit status"
  local status
  for status in $statuses; do
    grep -qE "(^|[^0-9])$status([^0-9]|$)" "$work/$name.exit" ||
      fail "$name: exit status $status is in --help but not in its page's EXIT STATUS"
  done
  echo "ok   $name: $(wc -l <"$work/$name.help-options") options, exit statuses" $statuses
}

# zelaudio: the tool's help and each command's.
"$cli" --help >"$work/cli-main" 2>&1 || fail "zelaudio --help failed"
commands=$(sed -n -E '/^Commands:/,/^$/s/^[[:space:]]+([a-z][a-z0-9-]*).*/\1/p' "$work/cli-main")
[ -n "$commands" ] || fail "zelaudio --help lists no command"
helps=("$work/cli-main")
for command in $commands; do
  "$cli" "$command" --help >"$work/cli-$command" 2>&1 || fail "zelaudio $command --help failed"
  grep -qE "^\\\\fB$command\\\\fR" "$pages/zelaudio.1" ||
    fail "zelaudio: the command $command has no paragraph in its page"
  helps+=("$work/cli-$command")
done
check zelaudio "$pages/zelaudio.1" "${helps[@]}"

"$daemon" --help >"$work/daemon" 2>&1 || fail "zelaudio-mediad --help failed"
check zelaudio-mediad "$pages/zelaudio-mediad.8" "$work/daemon"

"$runner" --help >"$work/runner" 2>&1 || fail "zelaudio-mediad-run --help failed"
check zelaudio-mediad-run "$pages/zelaudio-mediad-run.1" "$work/runner"

# The library's page: each function heads a paragraph, each constant is named.
library=$pages/libzelaudio.3
groff -man -Tascii -P-cbou -rLL=250n -ww "$library" >"$work/library.txt" 2>"$work/library.warnings"
[ -s "$work/library.warnings" ] && fail "libzelaudio: groff warns: $(cat "$work/library.warnings")"
check_markup libzelaudio "$work/library.txt"
functions=$(grep -oE 'ZEL_AUDIO_API [^(]*[^a-z_0-9(]([a-z_0-9]+)\(' "$header" |
  sed -E 's/.*[^a-z_0-9]([a-z_0-9]+)\($/\1/')
constants=$(grep -oE '\bZEL_AUDIO_(CODEC|CHANNEL|ERROR)_[A-Z0-9_]+\b' "$header" | sort -u)
[ "$(wc -w <<<"$functions")" -ge 30 ] || fail "libzelaudio: found only $functions in $header"
for name in $functions; do
  grep -qE "(^|[^a-z_0-9])$name([^a-z_0-9]|$)" "$work/library.txt" ||
    fail "libzelaudio: its page does not describe $name"
done
for name in $constants; do
  grep -qE "(^|[^A-Z_0-9])$name([^A-Z_0-9]|$)" "$work/library.txt" ||
    fail "libzelaudio: its page does not name $name"
done
echo "ok   libzelaudio: $(wc -w <<<"$functions") functions, $(wc -w <<<"$constants") constants"

exit $failed
