/* Caps come from the library's capability queries, so that the elements
 * never hold a second copy of the device's tables. */
#include "gstzelaudioformat.h"

#include <gst/pbutils/pbutils.h>

#include "codec_framing.h"

/* The list takes over the value, so v needs no unset afterwards. */
static void append_int(GValue *list, gint value) {
  GValue v = G_VALUE_INIT;

  g_value_init(&v, G_TYPE_INT);
  g_value_set_int(&v, value);
  gst_value_list_append_and_take_value(list, &v);
}

/* A count of 0 or below returns FALSE without touching values, so the result of a failed query can
   be passed in. */
static gboolean contains(const gint *values, gint count, gint wanted) {
  gint i;

  for (i = 0; i < count; i++)
    if (values[i] == wanted) return TRUE;
  return FALSE;
}

/* A GValue holding one int, or a list of them: `wanted` alone when it is
 * above 0 and among the values, every value otherwise. A wanted value the
 * device does not offer is the start's to refuse, with what it offers;
 * caps never name it. FALSE when there is no value at all. */
static gboolean int_field(GValue *out, const gint *values, gint count, gint wanted) {
  /* With 8000, 16000 and 48000 offered, a wanted 16000 gives the single int 16000, while 44100 or
     0 gives the whole list. The out value must be unset on entry, since it is initialised or
     overwritten here. */
  GValue list = G_VALUE_INIT;
  gint i;

  if (count <= 0) return FALSE;
  if (wanted > 0 && contains(values, count, wanted)) {
    g_value_init(out, G_TYPE_INT);
    g_value_set_int(out, wanted);
    return TRUE;
  }
  /* A lone value is stored as a plain int, not a list of one, so that the field counts as fixed. */
  if (count == 1) {
    g_value_init(out, G_TYPE_INT);
    g_value_set_int(out, values[0]);
    return TRUE;
  }
  /* The list is built locally and then moved into out by plain assignment. Unsetting the local
     copy would free the contents out now holds. */
  gst_value_list_init(&list, count);
  for (i = 0; i < count; i++) append_int(&list, values[i]);
  *out = list;
  return TRUE;
}

/* Gives the fields that depend on the codec alone; callers add rate and channels and own the
   result. The law matters for G.711 only. A value outside the enum gives NULL, which callers turn
   into empty caps. */
static GstStructure *codec_structure(ZELAudioCodec codec, GstZelAudioG711Law law) {
  switch (codec) {
    case ZEL_AUDIO_CODEC_RAW:
      return gst_structure_new("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout",
                               G_TYPE_STRING, "interleaved", NULL);
    case ZEL_AUDIO_CODEC_G711:
      return gst_structure_new_empty(law == GST_ZEL_AUDIO_G711_LAW_A ? "audio/x-alaw"
                                                                     : "audio/x-mulaw");
    case ZEL_AUDIO_CODEC_G726:
      return gst_structure_new("audio/x-adpcm", "layout", G_TYPE_STRING, "g726", NULL);
    case ZEL_AUDIO_CODEC_AAC:
      return gst_structure_new("audio/mpeg", "mpegversion", G_TYPE_INT, 4, "stream-format",
                               G_TYPE_STRING, "adts", "framed", G_TYPE_BOOLEAN, TRUE, NULL);
    case ZEL_AUDIO_CODEC_OPUS:
      return gst_structure_new("audio/x-opus", "channel-mapping-family", G_TYPE_INT, 0, NULL);
  }
  return NULL;
}

/* The wanted number of channels, or every number the device offers when
 * it is not given or not offered. */
static void set_channels(GstStructure *s, gint channels) {
  const gint most = gst_zel_audio_max_channels();

  /* If the device offers at most 2 channels, a wanted 1 stays 1, while 0 or 3 becomes the range 1
     to 2. A maximum of 1 needs its own branch, because an int range must have a minimum below its
     maximum. */
  if (channels > 0 && channels <= most)
    gst_structure_set(s, "channels", G_TYPE_INT, channels, NULL);
  else if (most == 1)
    gst_structure_set(s, "channels", G_TYPE_INT, most, NULL);
  else
    gst_structure_set(s, "channels", GST_TYPE_INT_RANGE, 1, most, NULL);
}

GstCaps *gst_zel_audio_codec_caps(ZELAudioCodec codec, const GstZelAudioCapsLimits *limits) {
  GstCaps *caps = gst_caps_new_empty();
  GstStructure *s = codec_structure(codec, limits->law);
  GValue field = G_VALUE_INIT;
  gint *rates = NULL, *bitrates = NULL;
  gint count;

  if (s == NULL) return caps;

  count = zel_audio_get_samplerates(&rates, codec, NULL);
  /* Without sample rates the codec yields empty caps, which add nothing when merged. The structure
     is not yet owned by the caps here, so it must be freed by hand. */
  if (count <= 0 || !int_field(&field, rates, count, limits->samplerate)) {
    gst_structure_free(s);
    g_free(rates);
    return caps;
  }
  /* Taking the value leaves field unset, which is why it can be reused for the bit rate below. */
  gst_structure_take_value(s, "rate", &field);
  set_channels(s, limits->channels);

  /* Only G.726's caps name a bit rate: it fixes the bits per sample. */
  if (codec == ZEL_AUDIO_CODEC_G726) {
    /* rates is still read here, so it must not be freed before this query. If no bit rates come
       back, the field is left out and the caps remain usable. */
    count = zel_audio_get_bitrates(&bitrates, codec, rates[0], NULL);
    if (count > 0 && int_field(&field, bitrates, count, limits->bitrate))
      gst_structure_take_value(s, "bitrate", &field);
    g_free(bitrates);
  }
  g_free(rates);
  gst_caps_append_structure(caps, s);
  return caps;
}

GstCaps *gst_zel_audio_all_codec_caps(const GstZelAudioCapsLimits *limits) {
  GstCaps *caps = gst_caps_new_empty();
  ZELAudioCodec *codecs = NULL;
  gint count = zel_audio_get_codecs(&codecs);
  gint i;

  /* Order in caps expresses preference, hence two passes: Opus first, then the others in the
     library's order. gst_caps_merge consumes both arguments, so its result must replace caps each
     time. */
  for (i = 0; i < count; i++)
    if (codecs[i] == ZEL_AUDIO_CODEC_OPUS)
      caps = gst_caps_merge(caps, gst_zel_audio_codec_caps(codecs[i], limits));
  for (i = 0; i < count; i++)
    if (codecs[i] != ZEL_AUDIO_CODEC_OPUS)
      caps = gst_caps_merge(caps, gst_zel_audio_codec_caps(codecs[i], limits));
  g_free(codecs);
  return caps;
}

/* Only the structure's name is compared. Both G.711 names give the same codec, so a caller that
   needs the law must read it from the name. On FALSE the codec output is not written. */
gboolean gst_zel_audio_codec_from_structure(const GstStructure *s, ZELAudioCodec *codec) {
  static const struct {
    const gchar *name;
    ZELAudioCodec codec;
  } names[] = {
      {"audio/x-raw", ZEL_AUDIO_CODEC_RAW},   {"audio/x-mulaw", ZEL_AUDIO_CODEC_G711},
      {"audio/x-alaw", ZEL_AUDIO_CODEC_G711}, {"audio/x-adpcm", ZEL_AUDIO_CODEC_G726},
      {"audio/mpeg", ZEL_AUDIO_CODEC_AAC},    {"audio/x-opus", ZEL_AUDIO_CODEC_OPUS},
  };
  guint i;

  for (i = 0; i < G_N_ELEMENTS(names); i++) {
    if (gst_structure_has_name(s, names[i].name)) {
      *codec = names[i].codec;
      return TRUE;
    }
  }
  return FALSE;
}

static GstCaps *opus_caps(const GstZelAudioStreamInfo *info) {
  /* The daemon's packets come without headers; muxers and decoders want
   * OpusHead and OpusTags in the caps, with the encoder's pre-skip. */
  guint8 head[ZEL_FRAMING_OPUS_HEAD_SIZE];
  GstBuffer *header;
  GstCaps *caps;

  zel_framing_opus_head(head, (unsigned)info->channels, (uint32_t)info->samplerate);
  /* The bytes are copied, because head lives on the stack and the caps outlast this call. */
  header = gst_buffer_new_memdup(head, sizeof(head));
  /* With no comment header given, the helper adds an empty OpusTags of its own. The caps hold
     their own reference to the header, so ours is dropped next. */
  caps = gst_codec_utils_opus_create_caps_from_header(header, NULL);
  gst_buffer_unref(header);
  return caps;
}

/* Uses the opened stream's actual values as single ints, where the codec caps may carry lists and
   ranges. For G.726 at 32000 bit/s and 8000 Hz, a word has 4 bits, so block_align is 4: eight
   words are 32 bits, or 4 bytes. A sample rate of 0 falls back to 1 instead of dividing by zero. */
GstCaps *gst_zel_audio_stream_caps(const GstZelAudioStreamInfo *info, GstZelAudioG711Law law) {
  GstStructure *s;

  if (info->codec == ZEL_AUDIO_CODEC_OPUS) return opus_caps(info);
  s = codec_structure(info->codec, law);
  if (s == NULL) return gst_caps_new_empty();
  gst_structure_set(s, "rate", G_TYPE_INT, info->samplerate, "channels", G_TYPE_INT, info->channels,
                    NULL);
  /* Eight G.726 code words fill as many whole bytes as a word has bits:
   * the smallest run a container can cut the stream at. */
  if (info->codec == ZEL_AUDIO_CODEC_G726)
    gst_structure_set(s, "bitrate", G_TYPE_INT, info->bitrate, "block_align", G_TYPE_INT,
                      info->samplerate > 0 ? info->bitrate / info->samplerate : 1, NULL);
  return gst_caps_new_full(s, NULL);
}

static const gchar *codec_name(ZELAudioCodec codec) {
  switch (codec) {
    case ZEL_AUDIO_CODEC_RAW: return "raw PCM";
    case ZEL_AUDIO_CODEC_G711: return "G.711";
    case ZEL_AUDIO_CODEC_G726: return "G.726";
    case ZEL_AUDIO_CODEC_AAC: return "AAC";
    case ZEL_AUDIO_CODEC_OPUS: return "Opus";
  }
  /* Reached for a value outside the enum, so that a refusal still reads as a sentence. */
  return "this codec";
}

/* "8000, 16000 and 32000" */
static gchar *list_text(const gint *values, gint count) {
  GString *text = g_string_new(NULL);
  gint i;

  for (i = 0; i < count; i++) {
    /* The last value is joined with "and", the earlier ones with commas; a single value gets no
       separator. An empty list gives an empty string, not NULL. */
    if (i > 0) g_string_append(text, i == count - 1 ? " and " : ", ");
    g_string_append_printf(text, "%d", values[i]);
  }
  return g_string_free(text, FALSE);
}

/* Builds sentences such as "a bit rate of 5000 bit/s is not offered for G.726 at 8000 Hz: the
   device offers 16000 and 32000 bit/s". The caller frees the text. */
static gchar *unoffered_value(const gchar *what, gint value, const gchar *unit, const gchar *whose,
                              const gint *offered, gint count) {
  gchar *list = list_text(offered, count);
  gchar *text = g_strdup_printf("%s %d %s is not offered for %s: the device offers %s %s", what,
                                value, unit, whose, list, unit);

  g_free(list);
  return text;
}

/* Bit rates of the codec at any of its sample rates, in the tables' order,
 * without repeats. */
static gint all_bitrates(ZELAudioCodec codec, GArray *out) {
  gint *rates = NULL;
  gint rate_count = zel_audio_get_samplerates(&rates, codec, NULL);
  gint r, i;

  for (r = 0; r < rate_count; r++) {
    gint *bitrates = NULL;
    gint count = zel_audio_get_bitrates(&bitrates, codec, rates[r], NULL);

    /* If one sample rate offers 16000 and 32000 and the next 32000 and 64000, out ends as 16000,
       32000, 64000. Its data pointer is read afresh for each test, because appending may move the
       array. */
    for (i = 0; i < count; i++)
      if (!contains((const gint *)(gpointer)out->data, (gint)out->len, bitrates[i]))
        g_array_append_val(out, bitrates[i]);
    g_free(bitrates);
  }
  g_free(rates);
  return (gint)out->len;
}

static gint compare_ints(gconstpointer a, gconstpointer b) {
  /* Subtraction cannot overflow as long as neither value is negative, which holds for bit rates. */
  return *(const gint *)a - *(const gint *)b;
}

/* Checks source, channels, sample rate and bit rate in that order and stops at the first refusal,
   so only one message is ever allocated. When a rate or bit rate query returns nothing, that
   setting is not refused here. */
gchar *gst_zel_audio_unoffered(ZELAudioCodec codec, gint samplerate, gint bitrate, gint source,
                               gint channels) {
  gint *values = NULL;
  gint count, capacity_channels = 1;
  gchar *refusal = NULL;
  ZELAudioChannelCapability capability;

  count = zel_audio_get_sources(&values);
  if (source > 0 && !contains(values, count, source)) {
    gchar *list = list_text(values, count);

    refusal =
        g_strdup_printf("source %d does not exist: the device offers source %s", source, list);
    g_free(list);
  }
  /* Without a given source the first listed one stands in. The capability counts from zero, so
     adding 1 gives channels; if it cannot be read, the capacity stays at 1. This reads values, so
     the array is freed only afterwards. */
  if (refusal == NULL && count > 0 &&
      zel_audio_get_channel_capability(source > 0 ? source : values[0], &capability))
    capacity_channels = (gint)capability + 1;
  g_free(values);
  if (refusal == NULL && channels > capacity_channels)
    refusal = g_strdup_printf("%d channels are not offered: the device's source captures %d",
                              channels, capacity_channels);
  if (refusal != NULL) return refusal;

  /* The old array is already freed. Clearing the pointer keeps the g_free below from seeing it
     again should the query leave it unwritten. */
  values = NULL;
  count = zel_audio_get_samplerates(&values, codec, NULL);
  if (count > 0 && samplerate > 0 && !contains(values, count, samplerate))
    refusal =
        unoffered_value("a sample rate of", samplerate, "Hz", codec_name(codec), values, count);
  g_free(values);
  if (refusal != NULL || bitrate <= 0) return refusal;

  /* With a sample rate given, the bit rate must be offered at that very rate. Without one, it is
     enough that some sample rate of the codec offers it. */
  if (samplerate > 0) {
    values = NULL;
    count = zel_audio_get_bitrates(&values, codec, samplerate, NULL);
    if (count > 0 && !contains(values, count, bitrate)) {
      gchar *whose = g_strdup_printf("%s at %d Hz", codec_name(codec), samplerate);

      refusal = unoffered_value("a bit rate of", bitrate, "bit/s", whose, values, count);
      g_free(whose);
    }
    g_free(values);
  } else {
    GArray *offered = g_array_new(FALSE, FALSE, sizeof(gint));

    count = all_bitrates(codec, offered);
    /* Bit rates gathered from several sample rates may be out of order. Sorting serves the message
       only; the search does not need it. */
    g_array_sort(offered, compare_ints);
    if (count > 0 && !contains((const gint *)(gpointer)offered->data, count, bitrate))
      refusal = unoffered_value("a bit rate of", bitrate, "bit/s", codec_name(codec),
                                (const gint *)(gpointer)offered->data, count);
    g_array_free(offered, TRUE);
  }
  return refusal;
}

/* Starts from 1, so the answer is usable even with no sources, and a source whose capability
   cannot be read is skipped. set_channels relies on the result never being below 1. */
gint gst_zel_audio_max_channels(void) {
  gint *sources = NULL;
  gint count = zel_audio_get_sources(&sources);
  gint i, most = 1;

  for (i = 0; i < count; i++) {
    ZELAudioChannelCapability capability;

    if (zel_audio_get_channel_capability(sources[i], &capability))
      most = MAX(most, (gint)capability + 1);
  }
  g_free(sources);
  return most;
}

void gst_zel_audio_raw_rates(GValue *rates) {
  gint *values = NULL;
  gint count = zel_audio_get_samplerates(&values, ZEL_AUDIO_CODEC_RAW, NULL);
  gint i;

  /* The size argument is unsigned, so a negative count must be raised to 0 first. Unlike
     int_field, this gives a list even for one rate or none. The caller passes an unset value and
     owns the list. */
  gst_value_list_init(rates, MAX(count, 0));
  for (i = 0; i < count; i++) append_int(rates, values[i]);
  g_free(values);
}

/* Raw data blocks in an ADTS frame, 1 when the header is not there. */
static guint adts_blocks(const guint8 *data, gsize size) {
  ZelFramingAdtsHeader header;

  return zel_framing_parse_adts(data, size, &header) ? (guint)header.raw_blocks : 1;
}

/* Counts samples per channel, not in total. The result only makes sense together with the rate
   written here, which for Opus differs from the stream's own setting. */
guint gst_zel_audio_frame_samples(const GstZelAudioStreamInfo *info, const guint8 *data, gsize size,
                                  gint *rate) {
  /* At least 1, so that the divisions below cannot be by zero. */
  const gsize channels = MAX(info->channels, 1);

  *rate = info->samplerate;
  switch (info->codec) {
    /* Two bytes per sample: 960 bytes of stereo are 960 / 4 = 240 samples. */
    case ZEL_AUDIO_CODEC_RAW: return size / (2 * channels);
    case ZEL_AUDIO_CODEC_G711: return size / channels;
    case ZEL_AUDIO_CODEC_G726:
      /* A bit rate below the sample rate would round to 0 bits per word, and the next line divides
         by that number. */
      if (info->bitrate < info->samplerate || info->samplerate <= 0) return 0;
      /* 160 mono bytes at 32000 bit/s and 8000 Hz are 1280 bits of 4-bit words, so 320 samples. */
      return size * 8 / (info->bitrate / info->samplerate) / channels;
    case ZEL_AUDIO_CODEC_AAC:
      /* One ADTS frame may pack several raw blocks, each a full AAC frame, so the length is
         multiplied by their number. */
      return size > 0 ? ZEL_FRAMING_AAC_FRAME_SAMPLES * adts_blocks(data, size) : 0;
    case ZEL_AUDIO_CODEC_OPUS:
      *rate = ZEL_FRAMING_OPUS_RATE;
      return zel_framing_opus_packet_samples(data, size);
  }
  return 0;
}

GstClockTime gst_zel_audio_nominal_frame_duration(const GstZelAudioStreamInfo *info) {
  switch (info->codec) {
    case ZEL_AUDIO_CODEC_AAC:
      /* AAC's frame length is fixed in samples, so its duration depends on the sample rate.
         Without a valid rate it falls through to the capture period below. */
      if (info->samplerate > 0)
        return gst_util_uint64_scale_int(ZEL_FRAMING_AAC_FRAME_SAMPLES, GST_SECOND,
                                         info->samplerate);
      break;
    case ZEL_AUDIO_CODEC_OPUS:
      /* The first packet tells; the daemon packs this length. */
      return ZEL_FRAMING_OPUS_FRAME_MS * GST_MSECOND;
    default: break;
  }
  /* PCM, G.711 and G.726 have no frame length of their own, so the period sets it: 20 ms gives
     20,000,000 ns. */
  return info->period_ms * GST_MSECOND;
}
