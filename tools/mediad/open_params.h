// The daemon's reading of an OPEN line: the service name and the parameter
// string, checked against what the device's audio path accepts. Pure code
// without I/O, so that a fuzzer can drive it directly.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "device.h"

namespace zelaudio::mediad {

// Codec identifiers, numbered as the library numbers them.
enum class Codec { raw = 0, g711 = 1, g726 = 2, aac = 3, opus = 4 };

constexpr std::string_view wire_name(Codec codec) {
  return tools::kCodecWireNames[static_cast<std::size_t>(codec)];
}

// A validated stream request.
struct OpenRequest {
  Codec codec = Codec::raw;
  int sample_rate = 0;  // Hz, one the codec accepts
  int bit_rate = 0;     // bit/s; 0 for raw, which carries none
  int source = 1;       // always 1: the device has one source
  int channels = 1;     // always 1: the source is mono
  bool adts = false;    // AAC only: each frame carries its ADTS header
};

// Why an OPEN was refused. The first group matches the library's diagnosis
// codes (3 to 7); everything else counts as a refusal of the daemon's own.
enum class RefusalKind {
  source,       // 3: no such source
  channels,     // 4: more channels than the source has
  bit_rate,     // 5: G.711 or G.726 bit rate, or a bit rate for raw
  sample_rate,  // 6: a sample rate the codec does not take
  combination,  // 7: AAC or Opus bit rate outside the sample rate's window
  syntax,       // the line or a pair is malformed, or too long
  service,      // a service other than "audio"
  unknown_key,  // a key the daemon does not know, or one the codec does not take
  duplicate_key,
  missing_key,
  bad_value,  // a value out of range or not a number where one is needed
  codec,      // not one of the five wire names
  refused,    // the daemon refuses every open (fault injection)
  input,      // the daemon's input could not be opened for this stream
  busy,       // the user already has as many connections as one user may
};

struct Refusal {
  RefusalKind kind;
  std::string reason;  // one line for the log
};

using OpenResult = std::variant<OpenRequest, Refusal>;

// Longest OPEN line the daemon reads, line feed included.
inline constexpr std::size_t kMaxOpenLine = 1023;

// Reads "OPEN <service> <parameters>" with or without its final line feed.
OpenResult parse_open_line(std::string_view line);

// Reads and validates the parameter string alone (pairs key=value joined by
// '&', in any order; empty pairs are skipped).
OpenResult parse_open_parameters(std::string_view parameters);

// The library's diagnosis code that a refusal corresponds to (3 to 7), or 0.
int diagnosis_code(RefusalKind kind);

// Short word naming the refusal, as sent in the acknowledgement.
std::string_view refusal_word(RefusalKind kind);

// The 16-byte acknowledgement: "OK" or "ERR <code> <word>", NUL-padded.
inline constexpr std::size_t kAckSize = 16;
std::array<char, kAckSize> accept_ack();
std::array<char, kAckSize> refusal_ack(RefusalKind kind);

}  // namespace zelaudio::mediad
