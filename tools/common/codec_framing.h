/* How the daemon's codecs lay out their frames: Opus packet lengths and
 * pre-skip, ADTS headers and the AAC frame, and G.726 bit order. The one
 * home of these facts for the tools and the GStreamer plugin; plain C, no
 * allocation, every buffer the caller's. */
#ifndef ZELAUDIO_CODEC_FRAMING_H
#define ZELAUDIO_CODEC_FRAMING_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Opus (RFC 6716 packets, RFC 7845 identification header) ---- */

/* Opus counts a packet's length at 48 kHz whatever the stream's rate. */
#define ZEL_FRAMING_OPUS_RATE 48000
/* Milliseconds of audio in each of the daemon's Opus packets. */
#define ZEL_FRAMING_OPUS_FRAME_MS 20
/* Samples at 48 kHz that a decoder drops at the start: the daemon's encoder
 * (libopus, OPUS_APPLICATION_AUDIO) delays its output by 2.5 ms of
 * look-ahead and 4 ms of delay compensation, 6.5 ms at every input rate. */
#define ZEL_FRAMING_OPUS_PRE_SKIP 312
/* Bytes of an OpusHead with channel mapping family 0. */
#define ZEL_FRAMING_OPUS_HEAD_SIZE 19

/* Samples at 48 kHz in each frame of a packet, from its first byte (the
 * table of contents); every configuration has a length. */
unsigned zel_framing_opus_frame_samples(uint8_t toc);

/* Samples at 48 kHz in one Opus packet: frames times their length; 0 for a
 * packet that cannot be one (empty, no frame count, over 120 ms). */
unsigned zel_framing_opus_packet_samples(const uint8_t *packet, size_t size);

/* Writes the OpusHead of a mono (1) or stereo (2) stream, mapping family
 * 0, with ZEL_FRAMING_OPUS_PRE_SKIP and the input rate the device was
 * asked for, into the caller's ZEL_FRAMING_OPUS_HEAD_SIZE bytes. */
void zel_framing_opus_head(uint8_t head[ZEL_FRAMING_OPUS_HEAD_SIZE], unsigned channels,
                           uint32_t input_rate);

/* ---- AAC in ADTS (ISO 14496-3) ---- */

/* Samples in one AAC frame (a raw data block) of AAC-LC. */
#define ZEL_FRAMING_AAC_FRAME_SAMPLES 1024
/* Bytes of an ADTS header without CRC, and with one. */
#define ZEL_FRAMING_ADTS_HEADER_SIZE 7
#define ZEL_FRAMING_ADTS_HEADER_CRC_SIZE 9
/* Bytes of the AudioSpecificConfig this module writes. */
#define ZEL_FRAMING_AAC_CONFIG_SIZE 2
/* The audio object type of AAC-LC. */
#define ZEL_FRAMING_AAC_LC 2

/* The fields of an ADTS header the tools use. */
typedef struct {
  size_t header_bytes; /* ZEL_FRAMING_ADTS_HEADER_SIZE, or _CRC_SIZE */
  size_t frame_bytes;  /* header and payload */
  int object_type;     /* ZEL_FRAMING_AAC_LC for AAC-LC */
  int frequency_index; /* into the sampling-frequency table */
  int channel_config;  /* 1 mono, 2 stereo */
  int raw_blocks;      /* AAC frames in this ADTS frame, 1 to 4 */
} ZelFramingAdtsHeader;

/* Reads the ADTS header at the start of `frame` into `header`; 1 when one
 * is there and its frame length is `size`, 0 otherwise. */
int zel_framing_parse_adts(const uint8_t *frame, size_t size, ZelFramingAdtsHeader *header);

/* Writes the ZEL_FRAMING_ADTS_HEADER_SIZE-byte header (no CRC, one raw
 * data block, buffer fullness "variable") of an ADTS frame that carries
 * `payload_bytes` of AAC; 0 when the fields do not fit a header. */
int zel_framing_write_adts(uint8_t header[ZEL_FRAMING_ADTS_HEADER_SIZE], int object_type,
                           int frequency_index, int channel_config, size_t payload_bytes);

/* The sample rate of a sampling-frequency index, or 0 for an index without
 * one (13 and above are reserved or escaped). */
int zel_framing_adts_rate(int frequency_index);

/* The sampling-frequency index of a sample rate, or -1 for a rate without
 * one. */
int zel_framing_adts_rate_index(int sample_rate);

/* Writes the two-byte AudioSpecificConfig (object type, frequency index,
 * channel configuration) that a container keeps in place of ADTS headers. */
void zel_framing_aac_config(uint8_t config[ZEL_FRAMING_AAC_CONFIG_SIZE], int object_type,
                            int frequency_index, int channel_config);

/* ---- G.726 ---- */

/* Turns G.726 codes packed from the least significant bit up (RFC 3551, as
 * the daemon sends them) into the most-significant-first order that WAV,
 * Matroska and GStreamer's decoders read. A code split across two frames
 * is carried into the next call. */
typedef struct {
  unsigned bits;    /* bits a code, 2 to 5 */
  uint32_t in_bits; /* bits read but not yet a whole code */
  unsigned in_count;
  uint32_t out_bits; /* codes written but not yet a whole byte */
  unsigned out_count;
} ZelFramingG726Repacker;

/* Bytes that repacking `size` bytes may write: a carried code can make one
 * more. */
#define ZEL_FRAMING_G726_REPACKED_MAX(size) ((size) + 1)

/* Starts a stream of `bits`-bit codes; 0 (and a repacker that writes
 * nothing) when `bits` is not 2 to 5. */
int zel_framing_g726_init(ZelFramingG726Repacker *repacker, unsigned bits);

/* Repacks `size` bytes of `in` into `out`, which holds
 * ZEL_FRAMING_G726_REPACKED_MAX(size) bytes and may be `in` itself when
 * that has the room; returns the bytes written, and in `codes`, when not
 * NULL, how many codes this call completed (the frame's samples, give or
 * take the one carried). */
size_t zel_framing_g726_repack(ZelFramingG726Repacker *repacker, const uint8_t *in, size_t size,
                               uint8_t *out, size_t *codes);

#ifdef __cplusplus
}
#endif

#endif /* ZELAUDIO_CODEC_FRAMING_H */
