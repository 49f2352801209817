// Feeds arbitrary OPEN lines to the stand-in daemon's parser, and holds the
// parser to the library's own view of what a valid stream is.
//
// Every input is used twice:
//  - whole, as an OPEN line and as a bare parameter string: the parser must
//    not crash, a refusal must map to a diagnosis code the library knows and
//    give a printable one-line reason, and an accepted request must be one
//    the library's tables allow and must survive a round trip through the
//    parameter string the library builds for it;
//  - its first 14 bytes as the arguments of an open call (codec, channels,
//    bit rate, sample rate, source): the string the library sends for them
//    must be accepted exactly when the library's diagnosis finds nothing
//    wrong, and a refusal must carry the code the library would report.
#include <open_params.h>

#include <zelaudio.h>

#include "stream/open.h"
#include "stream/record.h"
#include "stream/resolve.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace {

namespace mediad = zelaudio::mediad;

constexpr std::size_t kArgumentBytes = 14;

[[noreturn]] void fail(const char *what, std::string_view input) {
  fprintf(stderr, "fuzz_open_params: %s: \"%.*s\"\n", what, static_cast<int>(input.size()),
          input.data());
  abort();
}

struct GFree {
  void operator()(void *p) const { g_free(p); }
};

// The parameter string the library sends for these open arguments, and the
// record it resolved them into.
struct LibraryRequest {
  _ZELAudioStream stream;
  std::unique_ptr<gchar, GFree> parameters;
};

LibraryRequest library_request(ZELAudioCodec codec, gint bitrate, gint samplerate, gint source,
                               ZELAudioChannelCapability channels) {
  LibraryRequest r{zelaudio::form_stream(codec, bitrate, samplerate, source, channels), nullptr};
  r.parameters.reset(zelaudio::resolve_stream(r.stream));
  return r;
}

// The code the library reports when the daemon refuses this stream; 0 when
// it finds nothing wrong with the request.
int library_diagnosis(const _ZELAudioStream &stream) {
  GError *error = nullptr;
  zelaudio::diagnose_refusal(stream, &error);
  const int code = error != nullptr ? error->code : -1;
  g_clear_error(&error);
  return code;
}

ZELAudioChannelCapability capability_of(int channels) {
  return channels == 1 ? ZEL_AUDIO_CHANNEL_MONO : ZEL_AUDIO_CHANNEL_STEREO;
}

bool printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

void check_refusal(const mediad::Refusal &refusal, std::string_view input) {
  const int code = mediad::diagnosis_code(refusal.kind);
  if (code != 0 && (code < 3 || code > 7)) fail("refusal maps to an unknown code", input);
  if (!printable(refusal.reason)) fail("refusal reason is not one printable line", input);
  const auto ack = mediad::refusal_ack(refusal.kind);
  if (memcmp(ack.data(), "ERR ", 4) != 0) fail("refusal acknowledgement lacks ERR", input);
}

void check_accepted(const mediad::OpenRequest &request, std::string_view input) {
  if (request.source != 1 || request.channels != 1) fail("accepted a source or layout", input);
  if (request.adts && request.codec != mediad::Codec::aac) fail("ADTS outside AAC", input);
  const auto codec = static_cast<ZELAudioCodec>(request.codec);
  LibraryRequest lib = library_request(codec, request.bit_rate, request.sample_rate, request.source,
                                       capability_of(request.channels));
  if (library_diagnosis(lib.stream) != ZEL_AUDIO_ERROR_GENERIC)
    fail("accepted a request the library's tables reject", input);
  const mediad::OpenResult again = mediad::parse_open_parameters(lib.parameters.get());
  const auto *same = std::get_if<mediad::OpenRequest>(&again);
  if (same == nullptr || same->codec != request.codec || same->sample_rate != request.sample_rate ||
      same->bit_rate != request.bit_rate)
    fail("the library's string for an accepted request reads differently", input);
}

void check_result(const mediad::OpenResult &result, std::string_view input) {
  if (const auto *refusal = std::get_if<mediad::Refusal>(&result))
    check_refusal(*refusal, input);
  else
    check_accepted(std::get<mediad::OpenRequest>(result), input);
}

gint read_le32(const std::uint8_t *p) {
  return static_cast<gint>(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                           std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
}

// The daemon and the library agree on every request an application can make.
void check_agreement(std::span<const std::uint8_t> bytes) {
  std::uint8_t a[kArgumentBytes]{};
  std::copy(bytes.begin(), bytes.end(), a);
  const auto codec = static_cast<ZELAudioCodec>(a[0] % 5);
  const auto channels = (a[1] & 1) != 0 ? ZEL_AUDIO_CHANNEL_STEREO : ZEL_AUDIO_CHANNEL_MONO;
  LibraryRequest lib =
      library_request(codec, read_le32(a + 2), read_le32(a + 6), read_le32(a + 10), channels);
  const std::string_view sent = lib.parameters.get();
  const int expected = library_diagnosis(lib.stream);
  const mediad::OpenResult result = mediad::parse_open_parameters(sent);
  if (const auto *refusal = std::get_if<mediad::Refusal>(&result)) {
    if (mediad::diagnosis_code(refusal->kind) != expected || expected == ZEL_AUDIO_ERROR_GENERIC)
      fail("the daemon refused with another code than the library reports", sent);
  } else if (expected != ZEL_AUDIO_ERROR_GENERIC) {
    fail("the daemon accepted a request the library rejects", sent);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  check_result(mediad::parse_open_line(input), input);
  check_result(mediad::parse_open_parameters(input), input);
  check_agreement(std::span<const std::uint8_t>(data, std::min(size, kArgumentBytes)));
  return 0;
}
