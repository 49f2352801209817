// The codecs' framing, a table a codec: Opus packet lengths, its header and
// pre-skip; ADTS headers, the rate table and AudioSpecificConfig; G.726
// bit order with codes carried across frames.
#include <gtest/gtest.h>
#include <opus.h>

#include <codec_framing.h>

#include <array>
#include <cstdint>
#include <memory>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- Opus ------------------------------------------------------------------

// The table-of-contents byte of a configuration (0 to 31) and frame-count
// code (0 to 3).
constexpr std::uint8_t toc(unsigned config, unsigned code) {
  // The configuration takes the upper five bits and the code the lower two. Bit 2, the stereo
  // flag, stays 0, so these packets are mono: toc(31, 1) is 0xf8 | 1 = 0xf9. Larger arguments
  // would spill into neighbouring fields.
  return static_cast<std::uint8_t>(config << 3 | code);
}

struct OpusCase {
  // Also the name of the test, so it may hold only letters, digits and underscores, as in
  // celt_2_5ms.
  std::string name;
  Bytes packet;
  unsigned samples;  // at 48 kHz; 0 for a packet that cannot be one
};

// GoogleTest finds this overload by argument type and prints the case's name in place of a dump of
// its bytes.
void PrintTo(const OpusCase &c, std::ostream *os) {
  *os << c.name;
}

class OpusPacket : public testing::TestWithParam<OpusCase> {};

TEST_P(OpusPacket, LastsWhatItsTableOfContentsSays) {
  const auto &c = GetParam();
  // For the empty packet data() may be null, so the size has to be looked at before the first byte
  // is read.
  EXPECT_EQ(zel_framing_opus_packet_samples(c.packet.data(), c.packet.size()), c.samples);
}

// With frame-count code 3 the second byte holds the count in its low six bits. Configuration 16
// lasts 120 samples, so a count of 5 gives 600 and 48 gives 5760, exactly 120 ms; 49 would give
// 5880 and is refused. 0xc2 has two flag bits set above a count of 2, hence 240. Three frames of
// 2880 samples make 8640, again too long.
INSTANTIATE_TEST_SUITE_P(
    Packets, OpusPacket,
    testing::Values(
        OpusCase{"silk_10ms", {toc(0, 0), 0}, 480}, OpusCase{"silk_20ms", {toc(1, 0)}, 960},
        OpusCase{"silk_40ms", {toc(6, 0)}, 1920}, OpusCase{"silk_60ms", {toc(11, 0)}, 2880},
        OpusCase{"hybrid_10ms", {toc(12, 0)}, 480}, OpusCase{"hybrid_20ms", {toc(15, 0)}, 960},
        OpusCase{"celt_2_5ms", {toc(16, 0)}, 120}, OpusCase{"celt_5ms", {toc(17, 0)}, 240},
        OpusCase{"celt_10ms", {toc(18, 0)}, 480}, OpusCase{"celt_20ms", {toc(31, 0)}, 960},
        OpusCase{"two_equal_frames", {toc(31, 1), 0, 0}, 1920},
        OpusCase{"two_sized_frames", {toc(1, 2), 1, 0, 0}, 1920},
        OpusCase{"counted_frames", {toc(16, 3), 5}, 600},
        OpusCase{"counted_120ms", {toc(16, 3), 48}, 5760},
        OpusCase{"counted_over_120ms", {toc(16, 3), 49}, 0},
        OpusCase{"two_60ms_frames", {toc(3, 1)}, 5760},
        OpusCase{"three_60ms_frames", {toc(3, 3), 3}, 0}, OpusCase{"no_frames", {toc(16, 3), 0}, 0},
        OpusCase{"count_missing", {toc(16, 3)}, 0},
        OpusCase{"count_padding_bits", {toc(16, 3), 0xc2}, 240}, OpusCase{"empty", {}, 0}),
    [](const auto &info) { return info.param.name; });

TEST(OpusFrame, EveryConfigurationHasALength) {
  // The configuration is a five-bit field, so these 32 values are all there can be, and a gap in
  // the parser's table would show as 0.
  for (unsigned config = 0; config < 32; ++config)
    EXPECT_GT(zel_framing_opus_frame_samples(toc(config, 0)), 0u) << config;
}

TEST(OpusHead, IsTheIdentificationHeaderWithThePreSkip) {
  std::array<std::uint8_t, ZEL_FRAMING_OPUS_HEAD_SIZE> head{};
  // Two channels and 16000 Hz differ from the mono 48 kHz case, so a header with fixed values in
  // these fields would not pass.
  zel_framing_opus_head(head.data(), 2, 16000);
  // Numbers are stored low byte first: the pre-skip in two bytes and the rate in four, where 16000
  // is 0x3e80 and becomes 0x80, 0x3e, 0, 0. The three zeros at the end are the output gain, in two
  // bytes, and the channel mapping family.
  const Bytes expected{'O',
                       'p',
                       'u',
                       's',
                       'H',
                       'e',
                       'a',
                       'd',
                       1,
                       2,
                       ZEL_FRAMING_OPUS_PRE_SKIP & 0xff,
                       ZEL_FRAMING_OPUS_PRE_SKIP >> 8,
                       0x80,
                       0x3e,
                       0,
                       0,  // 16000
                       0,
                       0,
                       0};
  // The array is turned into a vector so that its length is compared as well: 19 bytes.
  EXPECT_EQ(Bytes(head.begin(), head.end()), expected);
}

// Lets unique_ptr free the encoder when an ASSERT leaves the test early. It is not called for a
// null pointer, so a failed creation needs no care.
struct OpusEncoderDeleter {
  void operator()(OpusEncoder *e) const { opus_encoder_destroy(e); }
};

class OpusEncoderAt : public testing::TestWithParam<int> {};

// The daemon's encoder, libopus for audio, delays by the pre-skip at every
// rate it runs at, and its 20 ms packets last what the parser says.
TEST_P(OpusEncoderAt, DelaysByThePreSkipAndPacksItsFrameLength) {
  const int rate = GetParam();
  int rc = OPUS_OK;
  std::unique_ptr<OpusEncoder, OpusEncoderDeleter> encoder(
      opus_encoder_create(rate, 1, OPUS_APPLICATION_AUDIO, &rc));
  ASSERT_EQ(rc, OPUS_OK);
  opus_int32 lookahead = 0;
  ASSERT_EQ(opus_encoder_ctl(encoder.get(), OPUS_GET_LOOKAHEAD(&lookahead)), OPUS_OK);
  // The encoder reports its delay in samples at its own rate, while the pre-skip counts at 48 kHz.
  // Multiplying before dividing keeps the integer arithmetic exact: 52 samples at 8000 Hz come to
  // 52 * 48000 / 8000 = 312.
  EXPECT_EQ(lookahead * ZEL_FRAMING_OPUS_RATE / rate, ZEL_FRAMING_OPUS_PRE_SKIP);

  // One frame of one channel: 160 samples at 8000 Hz, 960 at 48000 Hz. libopus accepts only
  // certain frame lengths, so the buffer must match one exactly.
  std::vector<opus_int16> pcm(static_cast<std::size_t>(rate * ZEL_FRAMING_OPUS_FRAME_MS / 1000));
  // A rising ramp gives the encoder something other than silence; its highest value, 959, fits in
  // 16 bits.
  std::iota(pcm.begin(), pcm.end(), 0);
  Bytes packet(1500);
  const opus_int32 size = opus_encode(encoder.get(), pcm.data(), static_cast<int>(pcm.size()),
                                      packet.data(), static_cast<opus_int32>(packet.size()));
  // A negative result is an error code from libopus, and must not reach the cast to an unsigned
  // size below.
  ASSERT_GT(size, 0);
  // The expected length is 960 at every rate in the list, since a packet's duration is counted at
  // 48 kHz whatever rate the encoder was given.
  EXPECT_EQ(zel_framing_opus_packet_samples(packet.data(), static_cast<std::size_t>(size)),
            ZEL_FRAMING_OPUS_RATE * ZEL_FRAMING_OPUS_FRAME_MS / 1000);
}

// These five are the input rates that libopus accepts.
INSTANTIATE_TEST_SUITE_P(Rates, OpusEncoderAt, testing::Values(8000, 12000, 16000, 24000, 48000));

// ---- ADTS and AAC -------------------------------------------------------------

struct AdtsCase {
  std::string name;
  int object_type;
  // An index into the table of rates, not a rate: 3 stands for 48000 Hz, as the AdtsRates test
  // spells out.
  int frequency_index;
  int channel_config;
  // Bytes after the header; the length written into the header is this plus the header's own size.
  std::size_t payload;
};

void PrintTo(const AdtsCase &c, std::ostream *os) {
  *os << c.name;
}

class AdtsHeader : public testing::TestWithParam<AdtsCase> {};

// Writes a header in front of a payload, parses the whole frame, and expects each field back. The
// parser is given the frame's real size and must find the same number in the header.
TEST_P(AdtsHeader, ReadsBackWhatWasWritten) {
  const auto &c = GetParam();
  // The non-zero fill covers the header's place too, so bits that the writer failed to set or
  // clear would be read back wrong.
  Bytes frame(ZEL_FRAMING_ADTS_HEADER_SIZE + c.payload, 0x5a);
  ASSERT_TRUE(zel_framing_write_adts(frame.data(), c.object_type, c.frequency_index,
                                     c.channel_config, c.payload));
  ZelFramingAdtsHeader header{};
  ASSERT_TRUE(zel_framing_parse_adts(frame.data(), frame.size(), &header));
  EXPECT_EQ(header.header_bytes, std::size_t{ZEL_FRAMING_ADTS_HEADER_SIZE});
  EXPECT_EQ(header.frame_bytes, frame.size());
  EXPECT_EQ(header.object_type, c.object_type);
  EXPECT_EQ(header.frequency_index, c.frequency_index);
  EXPECT_EQ(header.channel_config, c.channel_config);
  EXPECT_EQ(header.raw_blocks, 1);
  // A frame one byte short or long of the header's length is no frame.
  EXPECT_FALSE(zel_framing_parse_adts(frame.data(), frame.size() - 1, &header));
  // The frame is now one byte longer than its header says; the check before this one passed one
  // byte fewer.
  frame.push_back(0);
  EXPECT_FALSE(zel_framing_parse_adts(frame.data(), frame.size(), &header));
}

// The cases reach the ends of the fields: object types 1 and 4, rate indexes 0 and 12, channel
// configurations 0 and 7. The length field has 13 bits and includes the 7-byte header, so the
// largest payload is 8191 - 7 = 8184.
INSTANTIATE_TEST_SUITE_P(Headers, AdtsHeader,
                         testing::Values(AdtsCase{"lc_48000_mono", 2, 3, 1, 300},
                                         AdtsCase{"lc_8000_mono", 2, 11, 1, 1},
                                         AdtsCase{"lc_44100_stereo", 2, 4, 2, 700},
                                         AdtsCase{"main_96000_seven", 1, 0, 7, 2000},
                                         AdtsCase{"largest", 4, 12, 0, 8191 - 7}),
                         [](const auto &info) { return info.param.name; });

// Fields the daemon never sets, as other encoders do: a CRC (a 9-byte
// header) and three raw data blocks, in a 10-byte mono 48 kHz AAC-LC frame.
TEST(AdtsParse, ReadsTheCrcAndTheBlockCount) {
  // One payload byte follows the 9-byte header. The header stores the number of blocks less one in
  // its last two bits before the CRC: 0xfe ends in binary 10, which is 2 and reads back as 3.
  Bytes frame{0xff, 0xf0, 0x4c, 0x40, 0x01, 0x5f, 0xfe, 0xab, 0xcd, 0};
  ZelFramingAdtsHeader header{};
  ASSERT_TRUE(zel_framing_parse_adts(frame.data(), frame.size(), &header));
  EXPECT_EQ(header.header_bytes, std::size_t{ZEL_FRAMING_ADTS_HEADER_CRC_SIZE});
  EXPECT_EQ(header.raw_blocks, 3);
  EXPECT_EQ(header.frequency_index, 3);
  EXPECT_EQ(header.channel_config, 1);
}

struct NotAdtsCase {
  std::string name;
  Bytes frame;
};

void PrintTo(const NotAdtsCase &c, std::ostream *os) {
  *os << c.name;
}

class NotAdts : public testing::TestWithParam<NotAdtsCase> {};

TEST_P(NotAdts, IsNoHeader) {
  ZelFramingAdtsHeader header{};
  EXPECT_FALSE(zel_framing_parse_adts(GetParam().frame.data(), GetParam().frame.size(), &header));
}

// Apart from the empty frame and length_not_the_frames, the length field agrees with the bytes
// present, so the defect in the name is what has to cause the refusal. The header of
// length_not_the_frames says 6 for a frame of 7 bytes; crc_header_cut says 7 rightly, but a header
// with a CRC takes 9.
INSTANTIATE_TEST_SUITE_P(
    Frames, NotAdts,
    testing::Values(NotAdtsCase{"empty", {}},
                    NotAdtsCase{"shorter_than_a_header", {0xff, 0xf1, 0x4c, 0x40, 0x00, 0xdf}},
                    NotAdtsCase{"no_sync_word", {0xfe, 0xf1, 0x4c, 0x40, 0x00, 0xff, 0xfc}},
                    NotAdtsCase{"layer_not_zero", {0xff, 0xf3, 0x4c, 0x40, 0x00, 0xff, 0xfc}},
                    NotAdtsCase{"length_not_the_frames",
                                {0xff, 0xf1, 0x4c, 0x40, 0x00, 0xdf, 0xfc}},
                    NotAdtsCase{"crc_header_cut", {0xff, 0xf0, 0x4c, 0x40, 0x00, 0xff, 0xfc}}),
    [](const auto &info) { return info.param.name; });

TEST(AdtsWrite, RefusesFieldsAHeaderCannotHold) {
  // Room for the header alone is enough, because the payload argument is a length and not data to
  // copy.
  std::array<std::uint8_t, ZEL_FRAMING_ADTS_HEADER_SIZE> h{};
  // Each call puts one field out of range and keeps the others valid. Object types run from 1 to
  // 4, a rate index has four bits and a channel configuration three. The last payload is 8185
  // bytes, which with the 7-byte header makes 8192, one more than 13 bits can hold.
  EXPECT_FALSE(zel_framing_write_adts(h.data(), 0, 3, 1, 10));
  EXPECT_FALSE(zel_framing_write_adts(h.data(), 5, 3, 1, 10));
  EXPECT_FALSE(zel_framing_write_adts(h.data(), 2, 16, 1, 10));
  EXPECT_FALSE(zel_framing_write_adts(h.data(), 2, 3, 8, 10));
  EXPECT_FALSE(zel_framing_write_adts(h.data(), 2, 3, 1, 8191 - 6));
}

TEST(AdtsRates, AreTheStandardsTableInOrder) {
  constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                            22050, 16000, 12000, 11025, 8000,  7350};
  // Looks each rate up in both directions, so the two functions cannot drift apart; 13 is the
  // number of entries in kRates.
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(zel_framing_adts_rate(i), kRates[i]);
    EXPECT_EQ(zel_framing_adts_rate_index(kRates[i]), i);
  }
  // The two lookups report failure differently: 0 for an index outside the table and -1 for an
  // unknown rate, since 0 is a valid index.
  EXPECT_EQ(zel_framing_adts_rate(13), 0);
  EXPECT_EQ(zel_framing_adts_rate(-1), 0);
  EXPECT_EQ(zel_framing_adts_rate_index(44000), -1);
  EXPECT_EQ(zel_framing_adts_rate_index(0), -1);
}

TEST(AacConfig, IsObjectTypeRateIndexAndChannels) {
  std::array<std::uint8_t, ZEL_FRAMING_AAC_CONFIG_SIZE> config{};
  zel_framing_aac_config(config.data(), ZEL_FRAMING_AAC_LC, 3, 1);
  // Five bits of object type, four of rate index and four of channels, then three zero bits. Type
  // 2, index 3 and one channel are 00010 0011 0001 000, which regroups to 0x11 0x88.
  EXPECT_EQ(config, (std::array<std::uint8_t, 2>{0x11, 0x88}));
  zel_framing_aac_config(config.data(), ZEL_FRAMING_AAC_LC, 4, 2);
  // Index 4 and two channels give 00010 0100 0010 000, or 0x12 0x10.
  EXPECT_EQ(config, (std::array<std::uint8_t, 2>{0x12, 0x10}));
}

// ---- G.726 --------------------------------------------------------------------

// The codes of a byte stream packed from the least significant bit up,
// in order.
std::vector<unsigned> codes_lsb_first(const Bytes &bytes, unsigned bits) {
  std::vector<unsigned> codes;
  // Bits at the end that do not fill a code are left out: three bytes of 5-bit codes give four
  // codes and leave four bits.
  for (std::size_t bit = 0; bit + bits <= bytes.size() * 8; bit += bits) {
    unsigned code = 0;
    // Gathers the code bit by bit, so it may cross a byte boundary: the third 3-bit code takes
    // bits 6 and 7 of one byte and bit 0 of the next.
    for (unsigned i = 0; i < bits; ++i)
      code |= ((bytes[(bit + i) / 8] >> ((bit + i) % 8)) & 1u) << i;
    codes.push_back(code);
  }
  return codes;
}

// The whole bytes of codes packed from the most significant bit down.
Bytes pack_msb_first(const std::vector<unsigned> &codes, unsigned bits) {
  // The division rounds down, so a last byte that the codes fill only in part is not produced.
  Bytes bytes((codes.size() * bits) / 8);
  for (std::size_t i = 0; i < codes.size(); ++i)
    for (unsigned b = 0; b < bits; ++b) {
      const std::size_t bit = i * bits + b;
      // Stops at the partial byte that was left out above, where writing would run past the
      // vector.
      if (bit / 8 >= bytes.size()) break;
      // Takes the code's highest bit first and sets it at the highest free place in the byte, so
      // the 4-bit code 1 is laid down as 0001.
      if (codes[i] >> (bits - 1 - b) & 1u)
        bytes[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    }
  return bytes;
}

Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  // Starts 11, 48, 85 and wraps at 256. As 37 is odd, no value returns within 256 bytes, so a lost
  // or swapped byte shows up.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return bytes;
}

struct G726Case {
  std::string name;
  unsigned bits;
  std::vector<std::size_t> frames;  // sizes of the frames the stream comes in
};

void PrintTo(const G726Case &c, std::ostream *os) {
  *os << c.name;
}

class G726Stream : public testing::TestWithParam<G726Case> {
 protected:
  // Repacks the stream frame by frame, out of place or in place; returns
  // the bytes and adds up the codes.
  Bytes repack(const Bytes &stream, bool in_place, std::size_t &codes) {
    // One repacker serves the whole stream, because it holds the bits left over between frames. A
    // new one is made for each call, so the second pass does not inherit the first one's
    // remainder.
    const auto &c = GetParam();
    ZelFramingG726Repacker repacker;
    EXPECT_TRUE(zel_framing_g726_init(&repacker, c.bits));
    Bytes out;
    std::size_t at = 0;
    // The count is added up across frames, so whatever the caller had in it has to go first.
    codes = 0;
    for (const std::size_t size : c.frames) {
      Bytes frame(stream.begin() + static_cast<std::ptrdiff_t>(at),
                  stream.begin() + static_cast<std::ptrdiff_t>(at + size));
      // Leftover bits can make a frame's output longer than its input, so working in place needs
      // the spare room too. The resize may move the buffer and therefore comes before its address
      // is taken.
      frame.resize(ZEL_FRAMING_G726_REPACKED_MAX(size));
      Bytes separate(ZEL_FRAMING_G726_REPACKED_MAX(size));
      std::uint8_t *target = in_place ? frame.data() : separate.data();
      std::size_t frame_codes = 0;
      const std::size_t written =
          zel_framing_g726_repack(&repacker, frame.data(), size, target, &frame_codes);
      EXPECT_LE(written, ZEL_FRAMING_G726_REPACKED_MAX(size));
      // Only the bytes written are kept; a short first frame can give none at all.
      out.insert(out.end(), target, target + written);
      codes += frame_codes;
      at += size;
    }
    return out;
  }
};

TEST_P(G726Stream, PutsEveryCodeFirstBitFirstAcrossFrames) {
  const auto &c = GetParam();
  const Bytes stream = pattern(std::accumulate(c.frames.begin(), c.frames.end(), std::size_t{0}));
  // The expected codes are read from the stream as a whole, with no regard to frames. For
  // three_bits_split_codes, 16 bytes hold 42 codes, or 126 bits; 15 bytes come out, and the last 6
  // bits stay unwritten although their codes are counted.
  const auto codes = codes_lsb_first(stream, c.bits);
  for (const bool in_place : {false, true}) {
    std::size_t counted = 0;
    EXPECT_EQ(repack(stream, in_place, counted), pack_msb_first(codes, c.bits))
        << (in_place ? "in place" : "out of place");
    EXPECT_EQ(counted, codes.size());
  }
}

// In three_bits_output_ahead the first byte is 8 bits, too few for three codes, and two codes do
// not fill an output byte. All 48 bits are then complete with the second frame, so 5 bytes go in
// and 6 come out.
INSTANTIATE_TEST_SUITE_P(Streams, G726Stream,
                         testing::Values(G726Case{"two_bits_one_frame", 2, {8}},
                                         G726Case{"three_bits_whole_groups", 3, {3, 6, 3}},
                                         G726Case{"three_bits_split_codes", 3, {1, 1, 5, 2, 7}},
                                         G726Case{"four_bits_odd_frames", 4, {3, 5, 1}},
                                         G726Case{"five_bits_whole_groups", 5, {5, 10}},
                                         G726Case{"five_bits_split_codes", 5, {2, 3, 4, 1, 1, 9}},
                                         G726Case{"three_bits_period_frames", 3, {60, 60, 60}},
                                         // A carry that makes the output run a byte ahead of the
                                         // input in the middle of a frame.
                                         G726Case{"three_bits_output_ahead", 3, {1, 5}},
                                         G726Case{"five_bits_output_ahead", 5, {2, 8}}),
                         [](const auto &info) { return info.param.name; });

TEST(G726Repack, SwapsTheOrderOfTheCodesInAByte) {
  struct Case {
    unsigned bits;
    Bytes in, out;
  };
  // 4 bits: codes 1 then 2; 2 bits: codes 0, 1, 2, 3.
  for (const auto &c : {Case{4, {0x21}, {0x12}}, Case{2, {0xe4}, {0x1b}}}) {
    ZelFramingG726Repacker repacker;
    ASSERT_TRUE(zel_framing_g726_init(&repacker, c.bits));
    Bytes out(ZEL_FRAMING_G726_REPACKED_MAX(c.in.size()));
    // Passes no place for the count, which must be accepted, and cuts the buffer to the bytes
    // written so that the comparison covers the length too.
    out.resize(zel_framing_g726_repack(&repacker, c.in.data(), c.in.size(), out.data(), nullptr));
    EXPECT_EQ(out, c.out) << c.bits;
  }
}

TEST(G726Repack, TakesOnlyTwoToFiveBits) {
  for (const unsigned bits : {0u, 1u, 6u, 8u}) {
    ZelFramingG726Repacker repacker;
    EXPECT_FALSE(zel_framing_g726_init(&repacker, bits)) << bits;
    const Bytes in{1, 2, 3};
    Bytes out(ZEL_FRAMING_G726_REPACKED_MAX(in.size()));
    // Starts at a value that is not the answer, so the 0 below has to come from the call.
    std::size_t codes = 7;
    // A repacker whose setup was refused may still be called: it writes nothing and sets the count
    // to 0.
    EXPECT_EQ(zel_framing_g726_repack(&repacker, in.data(), in.size(), out.data(), &codes), 0u);
    EXPECT_EQ(codes, 0u);
  }
}

}  // namespace
