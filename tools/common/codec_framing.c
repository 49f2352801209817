/*
 * Computes and rewrites the small headers and bit layouts that surround coded audio, without
 * decoding any of it. The Opus part derives a packet's duration from its first bytes and builds
 * the OpusHead block. The AAC part reads and writes ADTS headers and packs the same three fields
 * into a two-byte config. The G.726 part reverses the code order within bytes and is the only one
 * with state, kept in the caller's repacker between calls.
 */
#include "codec_framing.h"

/* Frame lengths in 48 kHz samples of the SILK (10, 20, 40, 60 ms), hybrid
 * (10, 20 ms) and CELT (2.5, 5, 10, 20 ms) configurations. */
static const unsigned kOpusSilk[] = {480, 960, 1920, 2880};
static const unsigned kOpusHybrid[] = {480, 960};
static const unsigned kOpusCelt[] = {120, 240, 480, 960};
/* No packet holds more than 120 ms. */
#define OPUS_MAX_PACKET_SAMPLES (ZEL_FRAMING_OPUS_RATE / 1000 * 120)

/* The top five bits of the TOC byte pick the configuration, and durations repeat within each
   mode's range. For 0x78 that is 15, hybrid, and 15 % 2 = 1 gives 960 samples. */
unsigned zel_framing_opus_frame_samples(uint8_t toc) {
  const unsigned config = toc >> 3;

  if (config < 12) return kOpusSilk[config % 4];
  if (config < 16) return kOpusHybrid[config % 2];
  return kOpusCelt[config % 4];
}

/* The TOC's low two bits say how the frames are counted; codes 1 and 2 both mean two frames, and
   code 3 puts the count in the second byte. Returns 0 for an empty or cut-off packet, a count of
   zero, or more than 120 ms, such as three 60 ms frames. */
unsigned zel_framing_opus_packet_samples(const uint8_t *packet, size_t size) {
  unsigned frames, samples;

  if (size < 1) return 0;
  switch (packet[0] & 3) {
    case 0: frames = 1; break;
    case 1:
    case 2: frames = 2; break;
    default:
      if (size < 2) return 0;
      frames = packet[1] & 0x3f;
      break;
  }
  samples = frames * zel_framing_opus_frame_samples(packet[0]);
  return samples <= OPUS_MAX_PACKET_SAMPLES ? samples : 0;
}

static void put_le(uint8_t *out, uint32_t value, unsigned bytes) {
  unsigned i;

  /* Lowest byte first: 48000 (0xBB80) in four bytes becomes 80 BB 00 00. */
  for (i = 0; i < bytes; i++) out[i] = (uint8_t)(value >> (8 * i));
}

void zel_framing_opus_head(uint8_t head[ZEL_FRAMING_OPUS_HEAD_SIZE], unsigned channels,
                           uint32_t input_rate) {
  static const uint8_t kMagic[8] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
  unsigned i;

  for (i = 0; i < sizeof kMagic; i++) head[i] = kMagic[i];
  head[8] = 1; /* version */
  head[9] = (uint8_t)channels;
  put_le(head + 10, ZEL_FRAMING_OPUS_PRE_SKIP, 2);
  put_le(head + 12, input_rate, 4);
  put_le(head + 16, 0, 2); /* output gain */
  head[18] = 0;            /* channel mapping family */
}

/* The sampling-frequency index of ISO 14496-3, in the standard's order. */
static const int kAdtsRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};
#define ADTS_RATE_COUNT ((int)(sizeof kAdtsRates / sizeof kAdtsRates[0]))
/* The frame length field is 13 bits. */
#define ADTS_MAX_FRAME_BYTES 8191u

/* Accepts only a buffer holding exactly one whole frame. On a length mismatch the header is
   already filled in although the result is 0, so the return value decides whether to use it. */
int zel_framing_parse_adts(const uint8_t *b, size_t size, ZelFramingAdtsHeader *header) {
  size_t length;

  /* Sync word 0xFFF, layer 0. */
  if (size < ZEL_FRAMING_ADTS_HEADER_SIZE || b[0] != 0xff || (b[1] & 0xf6) != 0xf0) return 0;
  length = (size_t)(b[3] & 3) << 11 | (size_t)b[4] << 3 | b[5] >> 5;
  header->header_bytes =
      (b[1] & 1) ? ZEL_FRAMING_ADTS_HEADER_SIZE : ZEL_FRAMING_ADTS_HEADER_CRC_SIZE;
  header->frame_bytes = length;
  header->object_type = (b[2] >> 6) + 1;
  header->frequency_index = (b[2] >> 2) & 0xf;
  header->channel_config = (b[2] & 1) << 2 | b[3] >> 6;
  header->raw_blocks = (b[6] & 3) + 1;
  return length == size && length >= header->header_bytes;
}

int zel_framing_write_adts(uint8_t h[ZEL_FRAMING_ADTS_HEADER_SIZE], int object_type,
                           int frequency_index, int channel_config, size_t payload_bytes) {
  const size_t length = payload_bytes + ZEL_FRAMING_ADTS_HEADER_SIZE;
  unsigned profile, index, channels;

  if (object_type < 1 || object_type > 4 || frequency_index < 0 || frequency_index > 15 ||
      channel_config < 0 || channel_config > 7 || payload_bytes > ADTS_MAX_FRAME_BYTES ||
      length > ADTS_MAX_FRAME_BYTES)
    return 0;
  profile = (unsigned)object_type - 1;
  index = (unsigned)frequency_index;
  channels = (unsigned)channel_config;
  h[0] = 0xff;
  h[1] = 0xf1; /* MPEG-4, layer 0, no CRC */
  h[2] = (uint8_t)(profile << 6 | index << 2 | channels >> 2);
  /* The 13-bit length counts the header too and spans three bytes. A 364-byte payload gives 371:
     top bits 0, then 46, then the low 3 bits, making h[5] 0x7f. */
  h[3] = (uint8_t)((channels & 3) << 6 | (length >> 11 & 3));
  h[4] = (uint8_t)(length >> 3 & 0xff);
  h[5] = (uint8_t)((length & 7) << 5 | 0x1f); /* buffer fullness 0x7ff: variable */
  h[6] = 0xfc;                                /* one raw data block */
  return 1;
}

int zel_framing_adts_rate(int frequency_index) {
  return frequency_index >= 0 && frequency_index < ADTS_RATE_COUNT ? kAdtsRates[frequency_index]
                                                                   : 0;
}

int zel_framing_adts_rate_index(int sample_rate) {
  int i;

  for (i = 0; i < ADTS_RATE_COUNT; i++)
    if (kAdtsRates[i] == sample_rate) return i;
  return -1;
}

void zel_framing_aac_config(uint8_t config[ZEL_FRAMING_AAC_CONFIG_SIZE], int object_type,
                            int frequency_index, int channel_config) {
  /* Five bits of object type, four of frequency index, four of channels, then three zero bits.
     Type 2, index 3 and 2 channels give 0x1190. Nothing is range-checked here, so an oversized
     value would spill into its neighbour. */
  const unsigned bits =
      (unsigned)object_type << 11 | (unsigned)frequency_index << 7 | (unsigned)channel_config << 3;

  config[0] = (uint8_t)(bits >> 8);
  config[1] = (uint8_t)bits;
}

int zel_framing_g726_init(ZelFramingG726Repacker *r, unsigned bits) {
  const int valid = bits >= 2 && bits <= 5;

  /* A width of 0 marks the repacker unusable, and repacking then yields nothing. */
  r->bits = valid ? bits : 0;
  r->in_bits = r->out_bits = 0;
  r->in_count = r->out_count = 0;
  return valid;
}

/* Moves the whole codes read so far to the output, the first code into
 * the high bits; returns the bytes that completes. */
static size_t move_codes(ZelFramingG726Repacker *r, uint8_t *out, size_t *codes) {
  const uint32_t mask = (1u << r->bits) - 1;
  size_t written = 0;

  while (r->in_count >= r->bits) {
    /* Codes leave the low end of the input and enter the low end of the output, so the earliest
       ends up highest. At 2 bits, 0xE4 holds codes 0, 1, 2, 3 and comes out as 0x1B. */
    r->out_bits = r->out_bits << r->bits | (r->in_bits & mask);
    r->out_count += r->bits;
    r->in_bits >>= r->bits;
    r->in_count -= r->bits;
    ++*codes;
    if (r->out_count >= 8) {
      r->out_count -= 8;
      out[written++] = (uint8_t)(r->out_bits >> r->out_count);
      r->out_bits &= (1u << r->out_count) - 1;
    }
  }
  return written;
}

/* Bits that don't fill a code or an output byte wait in the repacker for the next call. A call can
   therefore write one byte more than it reads: at 3 bits, two bytes yield one, and a following
   single byte yields two. */
size_t zel_framing_g726_repack(ZelFramingG726Repacker *r, const uint8_t *in, size_t size,
                               uint8_t *out, size_t *codes) {
  size_t read, written = 0, moved = 0;
  uint8_t next;

  if (r->bits == 0 || size == 0) {
    if (codes != NULL) *codes = 0;
    return 0;
  }
  /* Each byte is read before the one ahead of it can be written, so that
   * `out` may be `in`. */
  next = in[0];
  for (read = 0; read < size; read++) {
    const uint8_t byte = next;

    if (read + 1 < size) next = in[read + 1];
    r->in_bits |= (uint32_t)byte << r->in_count;
    r->in_count += 8;
    written += move_codes(r, out + written, &moved);
  }
  if (codes != NULL) *codes = moved;
  return written;
}
