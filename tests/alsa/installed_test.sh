#!/usr/bin/env bash
# The capture device from a fresh prefix, as a new user sets it up: the
# files where the install puts them, the configuration naming the installed
# plugin, the plugin finding the prefix's library, and the README's
# ~/.asoundrc line making `zelaudio-mediad-run -- arecord -D zelaudio` write
# three seconds of the daemon's tone. Exits 77 (skipped) when the host's
# arecord cannot load the plugin.
#   installed_test.sh BUILD_DIR PLUGIN_DIR FFPROBE [SKIP_REASON]
set -u
build=$1 plugin_dir=$2 ffprobe=$3 skip=${4:-}
if [ -n "$skip" ]; then
  echo "skipped: $skip"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix home=$work/home
failed=0
fail() {
  echo "FAIL $*"
  failed=1
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log"
  exit 1
}
plugin=$prefix/$plugin_dir/libasound_module_pcm_zelaudio.so
conf=$prefix/share/alsa/alsa.conf.d/50-zelaudio.conf
[ -f "$plugin" ] || fail "no plugin at $plugin"
[ -f "$conf" ] || fail "no configuration at $conf"
grep -qF "lib \"$plugin\"" "$conf" || fail "$conf does not name $plugin"
[ -e "$prefix/etc/alsa/conf.d/50-zelaudio.conf" ] && fail "a prefix other than /usr got /etc's link"
ldd "$plugin" | grep -qF "$prefix/" || fail "the plugin does not find the prefix's library: $(ldd "$plugin")"
[ $failed -eq 0 ] || exit 1

mkdir -p "$home"
echo "<$conf>" >"$home/.asoundrc"
cd "$work" || exit 1
env -u ALSA_CONFIG_PATH -u XDG_CONFIG_HOME HOME="$home" ${PRELOAD:+LD_PRELOAD=$PRELOAD ASAN_OPTIONS=detect_leaks=0} \
  "$prefix/bin/zelaudio-mediad-run" -- arecord -q -D zelaudio -f S16_LE -r 16000 -d 3 x.wav ||
  fail "arecord under the runner failed"
duration=$("$ffprobe" -v error -show_entries format=duration -of default=nw=1:nk=1 x.wav)
[ "$duration" = "3.000000" ] || fail "x.wav lasts $duration s, not 3"
exit $failed
