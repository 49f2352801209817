#!/usr/bin/env bash
# The project's main job: a short tour of the command-line tool against the
# stand-in media daemon. It shows what the device offers, records a few
# seconds in each of the five codecs into files that players open, plays one
# of them back and says what was written where.
#
#   scripts/demo.sh [BUILD_DIR] [OUTPUT_DIR]     (defaults: build, ./demo-out)
set -euo pipefail
build=${1:-build}
out=${2:-demo-out}
bin=$build/bin
seconds=3

for program in zelaudio zelaudio-mediad zelaudio-mediad-run; do
  if [ ! -x "$bin/$program" ]; then
    echo "demo: $bin/$program is missing; build first (cmake --build $build)" >&2
    exit 1
  fi
done
mkdir -p "$out"
out=$(cd "$out" && pwd)

title() { printf '\n== %s\n' "$1"; }

# Runs the tool beside a private stand-in daemon, which serves the device's
# fixed socket path inside a mount namespace of its own.
beside_daemon() { "$bin/zelaudio-mediad-run" -- "$bin/zelaudio" "$@"; }

title "What the device offers (zelaudio caps)"
"$bin/zelaudio" caps

title "Recording ${seconds} s of the daemon's 1 kHz tone in each codec"
recordings=(
  "raw   tone-raw-48k.wav"
  "g711  tone-g711.wav"
  "g726  tone-g726-32k.wav"
  "aac   tone-aac.aac"
  "opus  tone-opus.opus"
)
for entry in "${recordings[@]}"; do
  read -r codec file <<<"$entry"
  echo "zelaudio record --codec $codec --duration $seconds $out/$file"
  beside_daemon record --codec "$codec" --duration "$seconds" "$out/$file"
done

# With no sound card, "default" becomes ALSA's file plugin over the null
# device, so playback runs the same way and leaves the PCM it played behind.
no_sound_card=0
if [ ! -s /proc/asound/cards ] || grep -q "no soundcards" /proc/asound/cards; then
  no_sound_card=1
fi
played_to="the default sound device"
play_to() {  # FILE: where "default" keeps its PCM when there is no sound card
  [ "$no_sound_card" -eq 1 ] || return 0
  local conf=$out/alsa-null.conf
  cat >"$conf" <<EOF
pcm.!default {
  type file
  slave.pcm "null"
  file "$out/$1"
  format "raw"
}
# The device's sink 0 too, so that this machine stands for the device.
pcm.audiosink0 "default"
EOF
  export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$conf
  played_to="a null device (no sound card here; PCM kept in $out/$1)"
}

title "Playing tone-opus.opus back (zelaudio play)"
play_to played.raw
"$bin/zelaudio" play "$out/tone-opus.opus"
echo "played to $played_to"

# The same through GStreamer: the plugin of this build records AAC into an
# MP4 file and plays that file back. A registry of the demo's own keeps the
# user's GStreamer cache out of it.
gst_plugin=$build/gst/libgstzelaudio.so
gst_files=()
if [ -f "$gst_plugin" ] && command -v gst-launch-1.0 >/dev/null; then
  GST_PLUGIN_PATH=$(cd "$(dirname "$gst_plugin")" && pwd)
  GST_REGISTRY=$GST_PLUGIN_PATH/demo-registry.bin
  export GST_PLUGIN_PATH GST_REGISTRY

  # One AAC frame holds 1024 samples at 48 kHz.
  record=(zelaudiosrc codec=aac num-buffers=$((seconds * 48000 / 1024)) ! aacparse ! mp4mux
    ! filesink location="$out/tone-gst-aac.mp4")
  title "Recording ${seconds} s of AAC into an MP4 file through GStreamer (zelaudiosrc)"
  echo "gst-launch-1.0 ${record[*]}"
  "$bin/zelaudio-mediad-run" -- gst-launch-1.0 -q "${record[@]}"

  play=(filesrc location="$out/tone-gst-aac.mp4" ! decodebin ! audioconvert ! audioresample
    ! autoaudiosink)
  title "Playing tone-gst-aac.mp4 back through GStreamer (autoaudiosink: zelaudiosink on the device)"
  play_to played-gst.raw
  echo "gst-launch-1.0 ${play[*]}"
  gst-launch-1.0 -q "${play[@]}"
  echo "played to $played_to"
  gst_files=(tone-gst-aac.mp4)
else
  title "GStreamer: skipped ($gst_plugin or gst-launch-1.0 is missing)"
fi

title "Written to $out"
describe() {
  if command -v ffprobe >/dev/null; then
    ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels \
      -show_entries format=duration,format_name -of default=noprint_wrappers=1:nokey=1 "$1" |
      tr '\n' ' ' | awk '{split($4, format, ","); printf "%-10s %6s Hz  %s ch  %-9s %5.2f s", $1, $2, $3, format[1], $5}'
  fi
}
for entry in "${recordings[@]}"; do
  read -r codec file <<<"$entry"
  printf '  %-20s %7d bytes  %s\n' "$file" "$(stat -c %s "$out/$file")" "$(describe "$out/$file")"
done
for file in "${gst_files[@]}"; do
  printf '  %-20s %7d bytes  %s\n' "$file" "$(stat -c %s "$out/$file")" "$(describe "$out/$file")"
done
for file in played.raw played-gst.raw; do
  if [ -f "$out/$file" ]; then
    printf '  %-20s %7d bytes  S16LE PCM as the sink received it\n' "$file" \
      "$(stat -c %s "$out/$file")"
  fi
done
echo "Open them with any player, e.g. ffplay $out/tone-aac.aac"
