/*
 * Turns an OPEN line into an OpenRequest or the first Refusal met, and formats the acknowledgement
 * for either outcome. parse_open_line takes off the verb and the service and hands the rest to
 * parse_open_parameters, which checks the bytes, sorts the pairs into one slot per key, converts
 * them into a request and compares that with the capability lists. Each stage relies on the one
 * before it, so the first refusal ends the parse. No state is kept between calls.
 */
#include "open_params.h"

#include <glib.h>
#include <zelaudio.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "capability_lists.h"

namespace zelaudio::mediad {
namespace {

// What the device accepts comes from the library's capability queries, so
// that the daemon serves exactly what the library lists.

std::vector<int> sample_rates(Codec codec) {
  // The cast holds only while Codec and ZELAudioCodec number the codecs alike.
  return tools::listed_sample_rates(static_cast<ZELAudioCodec>(codec));
}

// G.711 and G.726 whatever the rate; AAC and Opus within the rate's window.
std::vector<int> bit_rates(Codec codec, int sample_rate) {
  return tools::listed_bit_rates(static_cast<ZELAudioCodec>(codec), sample_rate);
}

bool source_exists(int source) {
  const std::vector<int> all = tools::listed_sources();
  return std::find(all.begin(), all.end(), source) != all.end();
}

// Channels the source offers: its capability plus one.
int source_channels(int source) {
  // Starts as mono so that the value is defined even if the query leaves it alone, since its
  // result is not looked at. check_tables gets here only after source_exists has accepted the
  // source.
  ZELAudioChannelCapability capability = ZEL_AUDIO_CHANNEL_MONO;
  zel_audio_get_channel_capability(source, &capability);
  return static_cast<int>(capability) + 1;
}

bool contains(const std::vector<int> &values, int value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// The values index both kKeys and Pairs, so they run from 0 without gaps, and count stays last to
// give the arrays their size.
enum class Key {
  adtsenabled,
  audiobitrate,
  audiosamplerate,
  audiocodec,
  audiochannel,
  audio,
  audionbrofchannels,
  count
};
// Same order as Key. A key added there without a name here would leave an empty entry, which a
// pair such as "=5" would then match.
constexpr std::array<std::string_view, static_cast<std::size_t>(Key::count)> kKeys{
    "adtsenabled",  "audiobitrate", "audiosamplerate",   "audiocodec",
    "audiochannel", "audio",        "audionbrofchannels"};

std::optional<Key> find_key(std::string_view name) {
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (kKeys[i] == name) return static_cast<Key>(i);
  return std::nullopt;
}

// The raw text of each key's value, or nothing when it was not given.
using Pairs = std::array<std::optional<std::string_view>, kKeys.size()>;

Refusal refuse(RefusalKind kind, std::string reason) {
  return Refusal{kind, std::move(reason)};
}

std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 40;  // keep log lines short whatever a client sends
  std::string out = "\"";
  // Bytes outside printable ASCII become '?', so a line feed sent by a client cannot break the
  // one-line reason in the log.
  for (char c : text.substr(0, kShown)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (text.size() > kShown) out += "...";
  return out + "\"";
}

// The slots hold views into `parameters`, so the caller's text must outlive `pairs`. Keys the
// codec needs but did not get are left for read_request to find.
std::optional<Refusal> split_pairs(std::string_view parameters, Pairs &pairs) {
  while (!parameters.empty()) {
    const std::size_t amp = parameters.find('&');
    const std::string_view pair = parameters.substr(0, amp);
    parameters = amp == std::string_view::npos ? std::string_view() : parameters.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first '=' separates: "audio=1=2" gives the value "1=2", which to_int later turns
    // down.
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos)
      return refuse(RefusalKind::syntax, "pair without '=': " + quoted(pair));
    const std::string_view name = pair.substr(0, eq);
    const std::optional<Key> key = find_key(name);
    if (!key) return refuse(RefusalKind::unknown_key, "unknown key " + quoted(name));
    auto &slot = pairs[static_cast<std::size_t>(*key)];
    // A slot counts as taken even when its value was empty, so "audio=&audio=1" is a duplicate.
    if (slot) return refuse(RefusalKind::duplicate_key, "key given twice: " + quoted(name));
    slot = pair.substr(eq + 1);
  }
  return std::nullopt;
}

// A decimal integer within 32 bits, with an optional minus sign.
std::optional<int> to_int(std::string_view text) {
  int value = 0;
  const char *end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text has to be consumed: "8000x" stops before the end and fails, "+8000" fails
  // because from_chars takes no plus sign, and a number beyond 32 bits sets ec.
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// Reads the integer value of a key that must be present.
std::variant<int, Refusal> required_int(const Pairs &pairs, Key key) {
  const auto &text = pairs[static_cast<std::size_t>(key)];
  const std::string name(kKeys[static_cast<std::size_t>(key)]);
  // Absent and empty differ: without the key the refusal is missing_key, while "audiobitrate="
  // passes here and becomes bad_value below.
  if (!text) return refuse(RefusalKind::missing_key, "missing key " + name);
  const std::optional<int> value = to_int(*text);
  if (!value) return refuse(RefusalKind::bad_value, name + " is not a number: " + quoted(*text));
  return *value;
}

std::variant<Codec, Refusal> read_codec(const Pairs &pairs) {
  const auto &text = pairs[static_cast<std::size_t>(Key::audiocodec)];
  if (!text) return refuse(RefusalKind::missing_key, "missing key audiocodec");
  if (const auto number = tools::codec_number(*text)) return static_cast<Codec>(*number);
  return refuse(RefusalKind::codec, "unknown codec " + quoted(*text));
}

bool given(const Pairs &pairs, Key key) {
  return pairs[static_cast<std::size_t>(key)].has_value();
}

// The table checks, in the order of the library's own diagnosis, so that the
// code in the acknowledgement is the one the library reports.
std::optional<Refusal> check_tables(const OpenRequest &r) {
  const std::string codec(wire_name(r.codec));
  const std::string rates = std::to_string(r.bit_rate) + " for " + codec;
  // The bit rate is judged before the sample rate, so a G.711 request with both wrong is answered
  // with code 5, not 6. Raw has no bit rate to compare and goes straight to the sample rate.
  switch (r.codec) {
    case Codec::raw: break;
    case Codec::g711:
    case Codec::g726:
      if (!contains(bit_rates(r.codec, r.sample_rate), r.bit_rate))
        return refuse(RefusalKind::bit_rate, "bit rate " + rates);
      break;
    case Codec::aac:
    case Codec::opus:
      if (!contains(bit_rates(r.codec, r.sample_rate), r.bit_rate))
        return refuse(RefusalKind::combination,
                      "bit rate " + rates + " at " + std::to_string(r.sample_rate) + " Hz");
      break;
  }
  if (!contains(sample_rates(r.codec), r.sample_rate))
    return refuse(RefusalKind::sample_rate,
                  "sample rate " + std::to_string(r.sample_rate) + " for " + codec);
  if (!source_exists(r.source))
    return refuse(RefusalKind::source, "no source " + std::to_string(r.source));
  // Equality rather than an upper bound: a one-channel source refuses 0 channels as well as 2.
  if (r.channels != source_channels(r.source))
    return refuse(RefusalKind::channels, std::to_string(r.channels) + " channels from a " +
                                             std::to_string(source_channels(r.source)) +
                                             "-channel source");
  return std::nullopt;
}

// Fills the request from the pairs; the optional refusal is a missing or
// malformed value, or a key the codec does not take.
std::optional<Refusal> read_request(const Pairs &pairs, OpenRequest &r) {
  // The codec is read first because it decides below whether a bit rate is required or forbidden
  // and whether adtsenabled is allowed.
  const auto codec = read_codec(pairs);
  if (auto *refusal = std::get_if<Refusal>(&codec)) return *refusal;
  r.codec = std::get<Codec>(codec);

  const std::pair<Key, int *> ints[] = {{Key::audiosamplerate, &r.sample_rate},
                                        {Key::audiochannel, &r.source},
                                        {Key::audionbrofchannels, &r.channels}};
  // Fields are filled one by one, so a refusal leaves `r` partly written; parse_open_parameters
  // then returns the refusal and drops the request.
  for (const auto &[key, field] : ints) {
    const auto value = required_int(pairs, key);
    if (auto *refusal = std::get_if<Refusal>(&value)) return *refusal;
    *field = std::get<int>(value);
  }
  const auto audio = required_int(pairs, Key::audio);
  if (auto *refusal = std::get_if<Refusal>(&audio)) return *refusal;
  // Checked but not stored, as OpenRequest has no field for it.
  if (std::get<int>(audio) != 1) return refuse(RefusalKind::bad_value, "audio must be 1");

  if (r.codec == Codec::raw) {
    // Presence alone is refused, whatever the value: "audiobitrate=0" fails for raw too, and
    // r.bit_rate keeps its default of 0.
    if (given(pairs, Key::audiobitrate))
      return refuse(RefusalKind::bit_rate, "raw carries no bit rate");
  } else {
    const auto bit_rate = required_int(pairs, Key::audiobitrate);
    if (auto *refusal = std::get_if<Refusal>(&bit_rate)) return *refusal;
    r.bit_rate = std::get<int>(bit_rate);
  }

  if (given(pairs, Key::adtsenabled)) {
    // Even "adtsenabled=0" is refused for the other codecs. For AAC the key is optional, and
    // r.adts stays false without it.
    if (r.codec != Codec::aac)
      return refuse(RefusalKind::unknown_key, "adtsenabled is for aac only");
    const auto adts = required_int(pairs, Key::adtsenabled);
    if (auto *refusal = std::get_if<Refusal>(&adts)) return *refusal;
    if (std::get<int>(adts) != 0 && std::get<int>(adts) != 1)
      return refuse(RefusalKind::bad_value, "adtsenabled must be 0 or 1");
    r.adts = std::get<int>(adts) == 1;
  }
  return std::nullopt;
}

}  // namespace

OpenResult parse_open_parameters(std::string_view parameters) {
  if (parameters.size() > kMaxOpenLine) return refuse(RefusalKind::syntax, "parameters too long");
  // Leaves 0x21 to 0x7e. parse_open_line splits at the first space after the service, so a further
  // space, as in "OPEN audio a=1 b=2", ends up here and is refused.
  for (char c : parameters)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
      return refuse(RefusalKind::syntax, "a control, space or non-ASCII byte in the parameters");
  Pairs pairs;
  if (auto refusal = split_pairs(parameters, pairs)) return *refusal;
  OpenRequest request;
  if (auto refusal = read_request(pairs, request)) return *refusal;
  if (auto refusal = check_tables(request)) return *refusal;
  return request;
}

OpenResult parse_open_line(std::string_view line) {
  if (line.size() > kMaxOpenLine) return refuse(RefusalKind::syntax, "line too long");
  // Takes off one line feed only; a carriage return before it stays in the parameters and is
  // refused there as a control byte.
  if (line.ends_with('\n')) line.remove_suffix(1);
  constexpr std::string_view kVerb = "OPEN ";
  if (!line.starts_with(kVerb))
    return refuse(RefusalKind::syntax, "not an OPEN line: " + quoted(line));
  line.remove_prefix(kVerb.size());
  const std::size_t space = line.find(' ');
  // "OPEN audio" stops here, while "OPEN audio " goes on with empty parameters and is refused for
  // its missing audiocodec.
  if (space == std::string_view::npos)
    return refuse(RefusalKind::syntax, "no parameters after the service");
  const std::string_view service = line.substr(0, space);
  if (service != "audio") return refuse(RefusalKind::service, "unknown service " + quoted(service));
  return parse_open_parameters(line.substr(space + 1));
}

int diagnosis_code(RefusalKind kind) {
  switch (kind) {
    case RefusalKind::source: return 3;
    case RefusalKind::channels: return 4;
    case RefusalKind::bit_rate: return 5;
    case RefusalKind::sample_rate: return 6;
    case RefusalKind::combination: return 7;
    // The remaining kinds are the daemon's own and share 0; refusal_word tells them apart in the
    // acknowledgement.
    default: return 0;
  }
}

std::string_view refusal_word(RefusalKind kind) {
  switch (kind) {
    case RefusalKind::source: return "source";
    case RefusalKind::channels: return "channels";
    case RefusalKind::bit_rate: return "bitrate";
    case RefusalKind::sample_rate: return "samplerate";
    case RefusalKind::combination: return "window";
    case RefusalKind::syntax: return "syntax";
    case RefusalKind::service: return "service";
    case RefusalKind::unknown_key: return "key";
    case RefusalKind::duplicate_key: return "duplicate";
    case RefusalKind::missing_key: return "missing";
    case RefusalKind::bad_value: return "value";
    case RefusalKind::codec: return "codec";
    case RefusalKind::refused: return "refused";
    case RefusalKind::input: return "input";
    case RefusalKind::busy: return "busy";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "refused";
}

std::array<char, kAckSize> accept_ack() {
  // The other 14 bytes are value-initialized to NUL.
  return {'O', 'K'};
}

std::array<char, kAckSize> refusal_ack(RefusalKind kind) {
  std::array<char, kAckSize> ack{};
  const std::string text =
      "ERR " + std::to_string(diagnosis_code(kind)) + " " + std::string(refusal_word(kind));
  // "ERR 6 samplerate" is exactly 16 characters and leaves no NUL, so the result is a fixed-size
  // field, not a C string. The min keeps a longer word from running past the array by cutting it
  // short.
  std::copy_n(text.begin(), std::min(text.size(), ack.size()), ack.begin());
  return ack;
}

}  // namespace zelaudio::mediad
