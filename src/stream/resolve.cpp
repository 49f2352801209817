/*
 * Builds a stream record from the caller's arguments and then settles its values in place, so that
 * the record and the parameter string agree. The codec's routine must run before the string is
 * written, since the string is printed from the fields it fills in. The getters and the refusal
 * diagnosis later read these same resolved values.
 */
#include "stream/resolve.h"

#include "core/tables.h"

namespace zelaudio {
namespace {

void resolve_raw(_ZELAudioStream &s) {
  // The figure is for one channel: 44100 Hz gives 705600. Multiplying in 64 bits keeps a large
  // sample rate from overflowing before saturate narrows the product.
  s.bitrate = saturate(gint64{s.samplerate} * 16);
  if (s.samplerate <= 0) {
    s.samplerate = 48000;
    s.bitrate = 768000;
  }
}

void resolve_g711(_ZELAudioStream &s) {
  s.samplerate = 8000;
  s.bit_depth = 8;
  s.bitrate = 64000;
}

void resolve_g726(_ZELAudioStream &s) {
  s.samplerate = 8000;
  s.bit_depth = 4;
  // At 8000 samples a second the bitrate fixes the bits per sample: 24000 gives 3, and the default
  // 32000 matches the 4 set above.
  if (s.bitrate <= 0)
    s.bitrate = 32000;
  else
    s.bit_depth = s.bitrate / 8000;
}

void resolve_compressed(_ZELAudioStream &s) {
  if (s.samplerate <= 0) s.samplerate = 48000;
  // This reads the sample rate, so its default must be settled first; 16000 Hz gives 64000 bit/s.
  if (s.bitrate <= 0)
    s.bitrate = s.samplerate == 48000 ? 128000 : saturate(gint64{s.samplerate} * 4);
}

}  // namespace

_ZELAudioStream form_stream(ZELAudioCodec codec, gint bitrate, gint samplerate, gint source,
                            ZELAudioChannelCapability channel_capability) {
  return _ZELAudioStream{
      .bit_depth = 16,
      .source = source,
      .channel_capability = channel_capability,
      .samplerate = samplerate,
      .bitrate = bitrate,
      .period_time = 64000,
      .codec = codec,
      .connection = -1,
  };
}

gchar *resolve_stream(_ZELAudioStream &s) {
  GString *params = g_string_new(nullptr);
  switch (s.codec) {
    case ZEL_AUDIO_CODEC_RAW: resolve_raw(s); break;
    case ZEL_AUDIO_CODEC_G711: resolve_g711(s); break;
    case ZEL_AUDIO_CODEC_G726: resolve_g726(s); break;
    case ZEL_AUDIO_CODEC_AAC:
      g_string_append_printf(params, "adtsenabled=%d&", 1);
      resolve_compressed(s);
      break;
    case ZEL_AUDIO_CODEC_OPUS: resolve_compressed(s); break;
  }
  if (s.source == -1) s.source = 1;

  if (s.codec != ZEL_AUDIO_CODEC_RAW) g_string_append_printf(params, "audiobitrate=%d", s.bitrate);
  g_string_append_printf(params,
                         "&audiosamplerate=%d&audiocodec=%s&audiochannel=%d&audio=%d"
                         "&audionbrofchannels=%d",
                         s.samplerate, codec_wire_name(s.codec), s.source, 1,
                         channel_count(s.channel_capability));
  return g_string_free(params, FALSE);
}

}  // namespace zelaudio
