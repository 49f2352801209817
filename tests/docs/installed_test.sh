#!/usr/bin/env bash
# What an install puts where man and bash-completion look: the four manual
# pages under share/man, found by man(1) through the prefix's manual path, and
# zelaudio's completion, found by bash-completion's own loader through
# XDG_DATA_DIRS.
#   installed_test.sh BUILD_DIR ZELAUDIO
# Only the pages' and the completion's install rules run, as `cmake --install`
# runs them, so that this test leaves the build tree alone while others
# install from it.
set -u
build=$1 cli=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
prefix=$work/prefix

fail() {
  echo "FAIL $*"
  failed=1
}

for rules in "$build/docs/man" "$build/tools/completion"; do
  cmake -DCMAKE_INSTALL_PREFIX="$prefix" -P "$rules/cmake_install.cmake" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; exit 1; }
done

for page in zelaudio.1 zelaudio-mediad.8 zelaudio-mediad-run.1 libzelaudio.3; do
  name=${page%.*} section=${page##*.}
  found=$(MANPATH= man -M "$prefix/share/man" -w "$section" "$name" 2>&1)
  if [ "$found" != "$prefix/share/man/man$section/$page" ]; then
    fail "man -w $section $name: '$found'"
    continue
  fi
  if ! MANPATH= MANWIDTH=80 man -M "$prefix/share/man" "$section" "$name" 2>&1 |
    grep -qE "^NAME"; then
    fail "man $section $name does not render"
    continue
  fi
  echo "ok   $name($section) at ${found#"$prefix/"}"
done

loader=$(pkg-config --variable=prefix bash-completion 2>/dev/null)/share/bash-completion/bash_completion
if [ ! -f "$loader" ]; then
  fail "bash-completion is not installed (scripts/dev.sh installs it)"
  exit 1
fi
# bash-completion loads a command's completion when it is first needed.
offered=$(cd "$work" && HOME=$work XDG_DATA_HOME=$work/none XDG_DATA_DIRS=$prefix/share \
  bash --norc --noprofile -c '
    source "$0" >/dev/null 2>&1
    __load_completion zelaudio || exit 1
    registration=$(complete -p zelaudio) || exit 1
    function=$(sed -E "s/.*-F ([^ ]+).*/\1/" <<<"$registration")
    COMP_WORDS=("$1" rec)
    COMP_CWORD=1
    "$function" zelaudio rec "$1"
    echo "${COMPREPLY[*]}"' "$loader" "$cli" 2>&1)
if [ "$offered" = record ]; then
  echo "ok   bash-completion loads zelaudio's completion from the prefix"
else
  fail "bash-completion with XDG_DATA_DIRS=$prefix/share: '$offered'"
fi
exit $failed
