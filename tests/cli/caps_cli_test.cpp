// `zelaudio caps`: the table and the JSON say what the library says.
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <zelaudio.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "media.h"
#include "process.h"

namespace zelaudio::cli_test {
namespace {

// Indexed by the ZELAudioCodec value, so the order has to follow that enum, and a new codec needs
// its name here.
const char *const kNames[] = {"raw", "g711", "g726", "aac", "opus"};

// codec name -> sample rate -> bit rates, as the library answers.
using Offer = std::map<std::string, std::map<int, std::vector<int>>>;

// Copies an array the library allocated, then frees it. A negative count is taken as 0 and gives
// an empty vector.
std::vector<int> take(gint *values, gint count) {
  std::vector<int> copy(values, values + std::max(count, 0));
  g_free(values);
  return copy;
}

// Asks for the codecs, then each codec's rates, then each rate's bit rates. Entries are made in
// the inner loop, so a codec without rates is missing here, as it is from the map the JSON test
// builds.
Offer library_offer() {
  Offer offer;
  ZELAudioCodec *codecs = nullptr;
  const gint n_codecs = zel_audio_get_codecs(&codecs);
  for (gint i = 0; i < n_codecs; ++i) {
    gint *rates = nullptr;
    const gint n_rates = zel_audio_get_samplerates(&rates, codecs[i], nullptr);
    for (const int rate : take(rates, n_rates)) {
      gint *bitrates = nullptr;
      const gint n = zel_audio_get_bitrates(&bitrates, codecs[i], rate, nullptr);
      offer[kNames[codecs[i]]][rate] = take(bitrates, n);
    }
  }
  g_free(codecs);
  return offer;
}

std::vector<std::string> words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> result;
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

TEST(Caps, TableListsWhatTheLibraryOffers) {
  const Outcome result = run({kCli, "caps"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::istringstream lines(result.out);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(words(line), (std::vector<std::string>{"SOURCE", "CHANNELS"}));
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(words(line), (std::vector<std::string>{"1", "1", "(mono)"}));

  // Skips to the second table and leaves its header in line, since the column positions are taken
  // from it.
  while (std::getline(lines, line) && !line.starts_with("CODEC")) {
  }
  const std::size_t rate_column = line.find("SAMPLE RATE");
  const std::size_t bitrate_column = line.find("BIT RATES");
  ASSERT_NE(bitrate_column, std::string::npos) << result.out;
  Offer shown;
  std::string codec;
  while (std::getline(lines, line)) {
    // A row that starts with a space belongs to the codec named above it. An empty line would make
    // at(0) throw, so this table has to be the end of the output.
    if (line[0] != ' ') codec = words(line.substr(0, rate_column)).at(0);
    // Searching from the header's column finds that same column only when the cell starts no
    // further right.
    EXPECT_EQ(line.find_first_not_of(' ', rate_column), rate_column) << "aligned: " << line;
    EXPECT_EQ(line.find_first_not_of(' ', bitrate_column), bitrate_column) << "aligned: " << line;
    std::vector<int> bitrates;
    for (const auto &word : words(line.substr(bitrate_column))) bitrates.push_back(std::stoi(word));
    shown[codec][std::stoi(line.substr(rate_column))] = bitrates;
  }
  // Bit rates are compared in order, while the order in which codecs and rates were printed is
  // lost in the maps.
  EXPECT_EQ(shown, library_offer());
}

std::vector<int> int_array(JsonArray *array) {
  std::vector<int> values;
  for (guint i = 0; i < json_array_get_length(array); ++i)
    values.push_back(static_cast<int>(json_array_get_int_element(array, i)));
  return values;
}

TEST(Caps, JsonSaysTheSame) {
  const Outcome result = run({kCli, "caps", "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  // Objects and arrays read below belong to the parser, so it has to live to the end of the test;
  // the deleter frees it on an early ASSERT return too.
  std::unique_ptr<JsonParser, decltype(&g_object_unref)> parser(json_parser_new(), g_object_unref);
  GError *error = nullptr;
  ASSERT_TRUE(json_parser_load_from_data(parser.get(), result.out.c_str(), -1, &error))
      << error->message << "\n"
      << result.out;
  JsonObject *root = json_node_get_object(json_parser_get_root(parser.get()));

  JsonArray *sources = json_object_get_array_member(root, "sources");
  ASSERT_EQ(json_array_get_length(sources), 1u);
  JsonObject *source = json_array_get_object_element(sources, 0);
  EXPECT_EQ(json_object_get_int_member(source, "source"), 1);
  EXPECT_EQ(json_object_get_int_member(source, "channels"), 1);
  EXPECT_STREQ(json_object_get_string_member(source, "capability"), "mono");

  Offer shown;
  JsonArray *codecs = json_object_get_array_member(root, "codecs");
  for (guint i = 0; i < json_array_get_length(codecs); ++i) {
    JsonObject *codec = json_array_get_object_element(codecs, i);
    JsonArray *rates = json_object_get_array_member(codec, "samplerates");
    for (guint r = 0; r < json_array_get_length(rates); ++r) {
      JsonObject *rate = json_array_get_object_element(rates, r);
      shown[json_object_get_string_member(codec, "codec")]
           [static_cast<int>(json_object_get_int_member(rate, "samplerate"))] =
               int_array(json_object_get_array_member(rate, "bitrates"));
    }
  }
  EXPECT_EQ(shown, library_offer());
}

// Output that cannot be written is a failure, said as one, for the table
// and the help alike.
TEST(CapsOutput, ThatCannotBeWrittenFails) {
  for (const char *args : {"caps", "caps --json", "--help", "record --help"}) {
    // exec replaces the shell, so status and message are the tool's own. Each write to /dev/full
    // fails with ENOSPC, though buffered output may meet that error only when it is flushed.
    const Outcome result =
        run({"/bin/sh", "-c", "exec '" + kCli + "' " + std::string(args) + " >/dev/full"});
    EXPECT_EQ(result.status, 1) << args;
    EXPECT_EQ(result.err, "zelaudio: cannot write standard output: No space left on device\n")
        << args;
  }
}

}  // namespace
}  // namespace zelaudio::cli_test
