/*
 * Collects the device's sources, channel capabilities, codecs, sample rates and bit rates into one
 * Capabilities tree, then prints that tree as two aligned tables or as JSON. run_caps parses the
 * command line, has query_capabilities fill the whole tree, and passes it read-only to print_text
 * or print_json. Neither printer queries the device, so both formats show the same data in the
 * order the library gave it.
 */
#include "caps.h"

#include <zelaudio.h>

#include <cstdio>
#include <string>
#include <vector>

#include "capabilities.h"
#include "codec_traits.h"
#include "command_line.h"
#include "failure.h"
#include "library.h"

namespace zelaudio::cli {
namespace {

constexpr const char kHelp[] =
    "Usage: zelaudio caps [--json]\n"
    "Lists the audio sources with their channels, and the codecs with their sample\n"
    "rates and, per sample rate, their bit rates.\n"
    "\n"
    "  --json    print JSON for scripts instead of a table\n"
    "  --help    show this help\n"
    "\n"
    "Exit status: 0 on success, 2 for a bad command line.\n";

// --help is not listed because CommandLine recognises it by itself; false means that --json takes
// no value.
constexpr OptionInfo kOptions[] = {{"json", false}};

struct SourceCaps {
  int source;
  ZELAudioChannelCapability capability;
};

struct RateCaps {
  int samplerate;
  std::vector<int> bitrates;
};

struct CodecCaps {
  ZELAudioCodec codec;
  std::vector<RateCaps> rates;
};

struct Capabilities {
  std::vector<SourceCaps> sources;
  std::vector<CodecCaps> codecs;
};

Capabilities query_capabilities() {
  Capabilities caps;
  for (const int source : offered_sources())
    caps.sources.push_back({source, offered_channels(source)});
  for (const ZELAudioCodec codec : offered_codecs()) {
    // The reference stays valid through the inner loop, which grows only entry.rates; caps.codecs
    // next grows when the outer loop moves on and a new reference is taken.
    CodecCaps &entry = caps.codecs.emplace_back(CodecCaps{codec, {}});
    for (const int rate : offered_samplerates(codec))
      entry.rates.push_back({rate, offered_bitrates(codec, rate)});
  }
  return caps;
}

std::string join(const std::vector<int> &numbers, const char *separator) {
  std::string text;
  for (const int n : numbers) {
    if (!text.empty()) text += separator;
    text += std::to_string(n);
  }
  return text;
}

using Row = std::vector<std::string>;

// Left-aligned columns two spaces apart; the last column is not padded.
void print_table(const std::vector<Row> &rows) {
  std::vector<std::size_t> widths;
  for (const auto &row : rows)
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (widths.size() <= c) widths.push_back(0);
      widths[c] = std::max(widths[c], row[c].size());
    }
  for (const auto &row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // Pads to the column's widest cell plus two. Under the heading SOURCE, 6 characters wide,
      // the cell "0" is followed by 6 - 1 + 2 = 7 spaces. The subtraction cannot wrap, since the
      // first pass measured these same rows.
      if (c + 1 < row.size()) line.append(widths[c] - row[c].size() + 2, ' ');
    }
    std::printf("%s\n", line.c_str());
  }
}

void print_text(const Capabilities &caps) {
  std::vector<Row> sources{{"SOURCE", "CHANNELS"}};
  for (const auto &s : caps.sources)
    sources.push_back(
        {std::to_string(s.source), std::to_string(channel_count(s.capability)) + " (" +
                                       std::string(channel_name(s.capability)) + ")"});
  print_table(sources);
  std::printf("\n");
  std::vector<Row> codecs{{"CODEC", "SAMPLE RATE (Hz)", "BIT RATES (bit/s)"}};
  // One row per codec and sample rate, with the codec's name only on its first row. A codec
  // without sample rates therefore gets no row here, whereas the JSON keeps it with an empty list.
  for (const auto &codec : caps.codecs)
    for (std::size_t r = 0; r < codec.rates.size(); ++r)
      codecs.push_back({r == 0 ? std::string(traits(codec.codec).name) : "",
                        std::to_string(codec.rates[r].samplerate),
                        join(codec.rates[r].bitrates, " ")});
  print_table(codecs);
}

void print_json(const Capabilities &caps) {
  std::printf("{\n  \"sources\": [");
  // Each entry prints the comma that separates it from the one before, so no comma trails the last
  // entry, which JSON forbids. The lists below work the same way.
  for (std::size_t i = 0; i < caps.sources.size(); ++i) {
    const auto &s = caps.sources[i];
    std::printf("%s\n    {\"source\": %d, \"channels\": %d, \"capability\": \"%s\"}",
                i == 0 ? "" : ",", s.source, channel_count(s.capability),
                std::string(channel_name(s.capability)).c_str());
  }
  std::printf("\n  ],\n  \"codecs\": [");
  for (std::size_t i = 0; i < caps.codecs.size(); ++i) {
    const auto &codec = caps.codecs[i];
    std::printf("%s\n    {\"codec\": \"%s\", \"samplerates\": [", i == 0 ? "" : ",",
                std::string(traits(codec.codec).name).c_str());
    for (std::size_t r = 0; r < codec.rates.size(); ++r)
      std::printf("%s\n      {\"samplerate\": %d, \"bitrates\": [%s]}", r == 0 ? "" : ",",
                  codec.rates[r].samplerate, join(codec.rates[r].bitrates, ", ").c_str());
    std::printf("\n    ]}");
  }
  std::printf("\n  ]\n}\n");
}

}  // namespace

int run_caps(std::span<char *const> args) {
  const CommandLine line("caps", kOptions, args);
  // Help comes before the operand check and the queries, so it works with stray operands and
  // without asking the device.
  if (line.help()) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  line.expect_operands(0, "");
  // Everything is queried before anything is printed, so a query that throws leaves no
  // half-written table or JSON on stdout.
  const Capabilities caps = query_capabilities();
  if (line.has("json"))
    print_json(caps);
  else
    print_text(caps);
  return 0;
}

}  // namespace zelaudio::cli
