#!/usr/bin/env bash
# Runs installed tools as a user would, from wherever the prefix is:
#   run_installed_tools.sh PREFIX BINDIR LIBDIR WORK FFPROBE "TOOLS..."
# Called by check_install.sh with the build tree out of sight.
set -euo pipefail
prefix=$1 bin=$1/$2 lib=$1/$3 work=$4 ffprobe=$5 tools=$6
cd "$work"

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# Each program loads the library of its own prefix, not another copy.
for tool in $tools; do
  loaded=$(LD_TRACE_LOADED_OBJECTS=1 "$bin/$tool" | awk '$1 == "libzelaudio.so.1" { print $3 }')
  [ -z "$loaded" ] || [ "$(realpath "$loaded")" = "$(realpath "$lib/libzelaudio.so.1")" ] ||
    fail "$tool loads $loaded instead of $lib/libzelaudio.so.1"
done

case " $tools " in *" zelaudio "*) ;; *) echo "tools: no command-line tool"; exit 0 ;; esac
"$bin/zelaudio" caps >caps.txt || fail "zelaudio caps exited with $?"
grep -q opus caps.txt || fail "zelaudio caps lists no Opus: $(cat caps.txt)"

case " $tools " in *" zelaudio-mediad-run "*) ;; *) echo "tools: no daemon runner"; exit 0 ;; esac
"$bin/zelaudio-mediad-run" -- "$bin/zelaudio" record --codec opus --duration 1 x.opus ||
  fail "recording through the runner exited with $?"
codec=$("$ffprobe" -v error -select_streams a:0 -show_entries stream=codec_name -of csv=p=0 x.opus)
duration=$("$ffprobe" -v error -show_entries format=duration -of csv=p=0 x.opus)
[ "$codec" = opus ] || fail "x.opus holds '$codec', not Opus"
awk -v d="$duration" 'BEGIN { exit !(d > 0.9 && d < 1.2) }' || fail "x.opus lasts $duration s, not 1 s"
echo "tools from $prefix: ok"
