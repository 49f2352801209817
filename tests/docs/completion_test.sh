#!/usr/bin/env bash
# zelaudio's bash completion, driven in a real bash as readline would drive
# it, against what the tool itself says: its commands, each command's options
# (an option given once is not offered again), the codecs the device offers
# for --codec, the choices of an option whose value is written "a|b", and
# files for operands.
#   completion_test.sh COMPLETION_SCRIPT ZELAUDIO
set -u
script=$1 cli=$2
work=$(mktemp -d)
mkdir "$work/files"  # the folder completion runs in
trap 'rm -rf "$work"' EXIT
failed=0

fail() {
  echo "FAIL $*"
  failed=1
}

# complete WORD...: what the completion offers for the last word, one a line,
# sorted. The first word is the program, as on a command line.
complete_words() {
  (cd "$work/files" && bash --norc --noprofile -c '
    source "$0" || exit 1
    registration=$(complete -p zelaudio) || exit 1
    function=$(sed -E "s/.*-F ([^ ]+).*/\1/" <<<"$registration")
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    "$function" zelaudio "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' "$script" "$@") | sed '/^$/d' | sort
}

# expect WHAT EXPECTED_FILE WORD...
expect() {
  local what=$1 expected=$2
  shift 2
  complete_words "$@" >"$work/got"
  if diff -u "$expected" "$work/got" >"$work/diff"; then
    echo "ok   $what: $(tr '\n' ' ' <"$work/got")"
  else
    fail "$what ('$*'):"
    cat "$work/diff"
  fi
}

# The options a help text lists, one a line, sorted.
help_options() {
  grep -oE '^[[:space:]]+(-[[:alnum:]], )?--[[:alnum:]][[:alnum:]-]*' | grep -oE -- '--[[:alnum:]-]+' | sort -u
}

"$cli" --help >"$work/help" || fail "zelaudio --help failed"
sed -n '/^Commands:/,/^$/p' "$work/help" | grep -oE '^[[:space:]]+[a-z][a-z0-9-]*' |
  tr -d ' ' | sort >"$work/commands"
for command in caps record play; do
  grep -qx "$command" "$work/commands" || fail "zelaudio --help does not list $command"
done
expect "commands" "$work/commands" "$cli" ""
grep '^r' "$work/commands" >"$work/r-commands"
expect "commands that begin with r" "$work/r-commands" "$cli" r
help_options <"$work/help" >"$work/main-options"
expect "the tool's options" "$work/main-options" "$cli" --

for command in $(cat "$work/commands"); do
  "$cli" "$command" --help >"$work/$command-help" || fail "zelaudio $command --help failed"
  help_options <"$work/$command-help" >"$work/$command-options"
  [ -s "$work/$command-options" ] || fail "zelaudio $command --help lists no option"
  expect "$command options" "$work/$command-options" "$cli" "$command" --

  # A flag once given is not offered again.
  flag=$(sed -n -E 's/^[[:space:]]+(--[[:alnum:]][[:alnum:]-]*)[[:space:]]{2,}.*/\1/p' \
    "$work/$command-help" | grep -vx -- '--help' | head -1)
  if [ -n "$flag" ]; then
    grep -vx -- "$flag" "$work/$command-options" >"$work/without-flag"
    expect "$command options after $flag" "$work/without-flag" "$cli" "$command" "$flag" --
  fi

  # Options whose value is written "a|b|c" offer those choices.
  sed -n -E 's/^[[:space:]]+(--[[:alnum:]][[:alnum:]-]*)[ =]([^[:space:]]*\|[^[:space:]]*).*/\1 \2/p' \
    "$work/$command-help" | while read -r option choices; do
    tr '|' '\n' <<<"$choices" | sort >"$work/choices"
    expect "$command $option" "$work/choices" "$cli" "$command" "$option" ""
  done
done

# --codec offers the codecs the device offers, also as --codec=.
"$cli" caps --json | jq -r '.codecs[].codec' | sort >"$work/codecs"
[ "$(wc -l <"$work/codecs")" -ge 5 ] || fail "zelaudio caps --json lists no codecs"
expect "record --codec" "$work/codecs" "$cli" record --codec ""
expect "record --codec=" "$work/codecs" "$cli" record --codec = ""
grep '^g' "$work/codecs" >"$work/g-codecs"
expect "record --codec g" "$work/g-codecs" "$cli" record --codec g

# Operands are files, also after options and their values.
touch "$work/files/speech.wav" "$work/files/speech.opus" "$work/files/tone.aac"
printf '%s\n' speech.opus speech.wav >"$work/speech-files"
expect "play's input" "$work/speech-files" "$cli" play spe
expect "record's output" "$work/speech-files" "$cli" record --codec opus --duration 2 spe

exit $failed
