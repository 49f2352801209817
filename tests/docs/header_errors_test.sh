#!/usr/bin/env bash
# The public header names, in the comment above each function that takes a
# GError location, the error codes it can set: at least one of the codes
# the header declares.
#   header_errors_test.sh HEADER
set -u
header=$1

codes=$(sed -n -E 's/^[[:space:]]*ZEL_AUDIO_ERROR_([A-Z_]+) = [0-9]+,?$/\1/p' "$header")
[ "$(wc -w <<<"$codes")" -ge 10 ] || { echo "FAIL no error codes found in $header"; exit 1; }
known=$(tr '\n' '|' <<<"$codes")
known=${known%|}

awk -v known="$known" '
  function words_of(text,   found, rest) {
    found = ""
    rest = text
    while (match(rest, /[A-Z][A-Z_]*[A-Z]/)) {
      found = found " " substr(rest, RSTART, RLENGTH)
      rest = substr(rest, RSTART + RLENGTH)
    }
    return found
  }
  /^\/\*/ { comment = ""; in_comment = 1 }
  in_comment { comment = comment " " $0 }
  in_comment && /\*\// { in_comment = 0 }
  /^ZEL_AUDIO_API / { declaration = ""; in_declaration = 1 }
  in_declaration { declaration = declaration " " $0 }
  in_declaration && /;/ {
    in_declaration = 0
    match(declaration, /[a-z_0-9]+\(/)
    name = substr(declaration, RSTART, RLENGTH - 1)
    if (declaration !~ /GError \*\*/) next
    named = 0
    n = split(words_of(comment), words, " ")
    for (i = 1; i <= n; i++) {
      if (words[i] ~ "^(" known ")$") named++
    }
    if (named == 0) { print "FAIL " name ": its comment names no error code"; failed = 1 }
    else checked++
  }
  END {
    if (checked < 15) { print "FAIL only " checked " functions with an error location"; failed = 1 }
    if (!failed) print "ok   " checked " functions name their error codes"
    exit failed
  }
' "$header"
