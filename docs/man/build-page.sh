#!/bin/sh
# Builds one manual page from its scdoc source, without hyphenation, so that
# option and function names are never broken across lines.
#   build-page.sh SCDOC SOURCE PAGE
set -e
"$1" <"$2" | sed '/^\.TH /a .nh' >"$3.tmp"
mv "$3.tmp" "$3"
