#!/usr/bin/env bash
# Each tool's --version prints the project's version and nothing else, on
# standard output, with exit status 0.
#   version_test.sh VERSION PROGRAM...
set -u
expected=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
for program in "$@"; do
  name=${program##*/}
  "$program" --version >"$work/out" 2>"$work/err"
  status=$?
  out=$(cat "$work/out")
  if [ "$status" -ne 0 ] || [ "$out" != "$expected" ] || [ -s "$work/err" ] ||
    [ "$(wc -l <"$work/out")" -ne 1 ]; then
    echo "FAIL $name --version: status $status, stdout '$out', stderr '$(cat "$work/err")'"
    failed=1
  else
    echo "ok   $name --version: $out"
  fi
done
exit $failed
