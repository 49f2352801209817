/*
 * Reads argv into an Options value with GLib's option parser, driven by one table, kOptions.
 * parse_options turns each row into a GLib entry whose callback is read_option; the callback finds
 * the row again by name and runs its reader, which writes straight into the caller's Options or
 * leaves a one-line reason in ParseState. The same rows feed --help and option_names, so the three
 * agree. The help texts are built at start-up in order of declaration, so kDefaults must stay
 * above the table that quotes it. A replaced GLib print handler wraps the help while parsing runs.
 */
#include "options.h"

#include "fail.h"

#include <glib.h>

#include <codec_framing.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

#include "exit_status.h"
#include "frame_header.h"
#include "help_text.h"
#include "open_params.h"
#include "peer.h"
#include "version.h"

namespace zelaudio::mediad {
namespace {

using tools::fail;

constexpr char kSummary[] =
    "Serves capture streams of encoded audio on a Unix stream socket, one stream per\n"
    "connection, as the device's media daemon does.";

// Text formatted as printf does.
[[gnu::format(printf, 1, 2)]] std::string text_of(const char *format, ...) {
  va_list args;
  va_start(args, format);
  // GLib allocates the text, so g_free has to release it; the unique_ptr does so after the return
  // value is copied, and also if that copy throws.
  const std::unique_ptr<gchar, decltype(&g_free)> text(g_strdup_vprintf(format, args), g_free);
  va_end(args);
  return text.get();
}

// The division below drops any remainder: 5000 ms gives 5 s, but 5500 ms would also print as 5.
// The assertion stops such a value at compile time.
static_assert(kLineTimeoutMs % 1000 == 0, "the help gives the line time-out in seconds");
constexpr int kLineTimeoutS = kLineTimeoutMs / 1000;

// One line a paragraph or a thought: --help breaks them to its width.
const std::string kDescription = text_of(
    "Protocol: a client sends \"OPEN audio <parameters>\\n\" (at most %zu bytes with the line "
    "feed, within %d seconds of connecting; a longer line gets \"ERR 0 syntax\"), gets a "
    "%zu-byte acknowledgement (\"OK\", or \"ERR <code> <word>\" where <code> is the "
    "library's diagnosis code 3 to 7, or 0), then sends \"PULL\\n\" for each frame (a "
    "%zu-byte little-endian header and the payload) and \"CLOSE\\n\" at the end. A command "
    "line, once begun, must end within %d seconds; a stream without a PULL, or whose "
    "client takes no byte of a reply, for --idle-timeout seconds is closed.\n"
    "A user's connections beyond --max-clients-per-user (told apart by the socket's "
    "peer credentials), and connections while the daemon is out of descriptors, get "
    "\"ERR 0 busy\"; one that finds no thread to serve it is closed.\n"
    "\n"
    "Streams: raw S16LE, g711 (mu-law or A-law), g726 (3 or 4 bits a sample, RFC 3551 "
    "packing: first sample in the low bits), aac (AAC-LC, ADTS header per frame when "
    "adtsenabled=1), opus (one packet a frame; encoded at 48000 Hz for 32000 Hz streams).\n"
    "Frames: raw, g711, g726 one period (--period-ms); aac %d samples; opus %d ms.\n"
    "Timestamps: microseconds on CLOCK_MONOTONIC; the first frame is stamped with the "
    "time of the open, each next one a frame's duration later.\n"
    "\n"
    "Inputs: tone (a sine starting at phase zero), file:PATH (any file libavformat reads, "
    "mixed down to mono and resampled), alsa:DEVICE (S16 mono at 48000 Hz, resampled; "
    "use a plug device for hardware). Clients cannot choose an input.\n"
    "\n"
    "Exit status: %d after SIGINT, SIGTERM or SIGHUP, %d on bad options or inputs, %d "
    "when the socket, or a descriptor the daemon needs to serve it, cannot be set up.",
    kMaxOpenLine, kLineTimeoutS, kAckSize, kFrameHeaderSize, kLineTimeoutS,
    ZEL_FRAMING_AAC_FRAME_SAMPLES, ZEL_FRAMING_OPUS_FRAME_MS, kExitStopped, kExitBadConfiguration,
    kExitCannotServe);

// What an option is when it is not given.
const Options kDefaults;

// "a, b or c", with " (default)" after the one at `default_index`, if any.
std::string choices_text(std::initializer_list<const char *> names,
                         std::size_t default_index = SIZE_MAX) {
  // For {"mu", "a"} and index 0 the result is "mu (default) or a"; three names without a default
  // give "tone, file:PATH or alsa:DEVICE". The preset SIZE_MAX matches no position, so nothing is
  // marked.
  std::string text;
  std::size_t i = 0;
  for (const char *name : names) {
    // The separator goes before a name, so the first gets none and the last gets " or ".
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += name;
    // Compares the position of the name just added, then steps on; moving the increment would mark
    // the wrong name.
    if (i++ == default_index) text += " (default)";
  }
  return text;
}

// Both the --log-level reader and its help text draw on this table. The names are matched exactly,
// so they are what a user must type.
constexpr std::pair<const char *, LogLevel> kLogLevels[] = {{"error", LogLevel::error},
                                                            {"warning", LogLevel::warning},
                                                            {"info", LogLevel::info},
                                                            {"debug", LogLevel::debug}};

std::size_t default_log_level() {
  // The search has no end test: it relies on the default level of Options being in the table. A
  // new level used as the default must be added to kLogLevels too.
  std::size_t i = 0;
  while (kLogLevels[i].second != kDefaults.log_level) ++i;
  return i;
}

std::string log_level_choices(std::size_t default_index = SIZE_MAX) {
  // An initializer_list needs its elements spelled out, so a level added to kLogLevels is accepted
  // by the reader at once but appears in the help when it is added here as well.
  return choices_text(
      {kLogLevels[0].first, kLogLevels[1].first, kLogLevels[2].first, kLogLevels[3].first},
      default_index);
}

// The inputs in the order of InputKind.
std::string input_choices(std::size_t default_index = SIZE_MAX) {
  // The help passes kDefaults.input cast to an index, so tone, file and alsa must keep positions
  // 0, 1 and 2, as in the enum.
  return choices_text({"tone", "file:PATH", "alsa:DEVICE"}, default_index);
}

constexpr double kMaxToneHz = 24000;  // half the highest stream rate
// Serves as the upper limit in read_mode and as the number shown in the help and the error text,
// so these cannot drift apart.
constexpr unsigned long kPermissionBits = 0777;
constexpr double kMinToneDbfs = -120;

// Each reader stores one option's value in the options, or says in one line
// why the value does not do.
using Reader = bool (*)(const char *value, Options &o, std::string &error);

std::string quoted(const char *value) {
  // `value` must not be null. The one reader that can be handed null and also quotes its value,
  // read_stall, tests for null first.
  return std::string("\"") + value + "\"";
}

// A whole decimal number from `min` to `max`.
bool read_int(const char *name, const char *value, int min, int max, int &out, std::string &error) {
  char *end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number fail.
  errno = 0;
  const long number = std::strtol(value, &end, 10);
  // The whole text must be used up: "12x" leaves `end` at the x and is refused. An empty text
  // needs its own test, because there `end` also points at the terminating zero and the result is
  // 0. The range is checked while the number is still a long, so a large value is refused before
  // it can be cut down to an int.
  if (*value == '\0' || *end != '\0' || errno != 0 || number < min || number > max)
    return fail(error, std::string("--") + name + " takes a whole number from " +
                           std::to_string(min) + " to " + std::to_string(max) + ", not " +
                           quoted(value));
  out = static_cast<int>(number);
  return true;
}

bool read_double(const char *name, const char *value, double &out, std::string &error) {
  char *end = nullptr;
  // `out` is the option's own field and is written before the checks, so after a failure it may
  // hold a refused value; callers must not use the options then.
  out = std::strtod(value, &end);
  // strtod accepts "inf" and "nan" and returns infinity for an overflow such as "1e999"; the
  // finite test refuses all three, so errno need not be read.
  if (*value == '\0' || *end != '\0' || !std::isfinite(out))
    return fail(error, std::string("--") + name + " takes a number, not " + quoted(value));
  return true;
}

bool read_socket(const char *value, Options &o, std::string &error) {
  // An empty value, as in "--socket=", is caught here; the path itself is not examined at this
  // point.
  if (*value == '\0') return fail(error, "--socket needs a path");
  o.socket_path = value;
  return true;
}

bool read_mode(const char *value, Options &o, std::string &error) {
  char *end = nullptr;
  // Base 8 makes the leading zero optional: "660" and "0660" give the same mode, while "680" stops
  // at the 8 and is refused.
  const unsigned long mode = std::strtoul(value, &end, 8);
  // No errno test is needed: on overflow strtoul returns the largest unsigned long, which is above
  // the limit. "-1" wraps to that same value and is refused too.
  if (*value == '\0' || *end != '\0' || mode > kPermissionBits)
    return fail(error, text_of("--socket-mode takes permission bits, 0 to %04lo in octal, not ",
                               kPermissionBits) +
                           quoted(value));
  o.socket_mode = static_cast<mode_t>(mode);
  return true;
}

bool read_input(const char *value, Options &o, std::string &error) {
  const std::string text(value);
  if (text == "tone") {
    // input_name is left as it was, so `kind` decides whether the name means anything; after
    // "--input=file:x --input=tone" the name is still "x".
    o.input = InputKind::tone;
    return true;
  }
  for (const auto &[prefix, kind] :
       {std::pair{"file:", InputKind::file}, std::pair{"alsa:", InputKind::alsa}}) {
    // Something must follow the prefix: "file:" alone falls through to the error, while
    // "file:/a.wav" stores "/a.wav". The name may contain further colons, since the prefix is cut
    // off by length.
    if (text.starts_with(prefix) && text.size() > std::strlen(prefix)) {
      o.input = kind;
      o.input_name = text.substr(std::strlen(prefix));
      return true;
    }
  }
  return fail(error, "--input takes " + input_choices() + ", not " + quoted(value));
}

bool read_tone_frequency(const char *value, Options &o, std::string &error) {
  if (!read_double("tone-frequency", value, o.tone_frequency, error)) return false;
  // Zero is refused and 24000 itself is accepted. read_double has already reported text that is
  // not a finite number, so this message is about range alone.
  if (!(o.tone_frequency > 0 && o.tone_frequency <= kMaxToneHz))
    return fail(error, text_of("--tone-frequency must be above 0 and at most %g Hz", kMaxToneHz));
  return true;
}

bool read_tone_level(const char *value, Options &o, std::string &error) {
  if (!read_double("tone-level", value, o.tone_level_dbfs, error)) return false;
  // Both ends are allowed, so 0 and -120 pass; a positive level is refused.
  if (!(o.tone_level_dbfs <= 0 && o.tone_level_dbfs >= kMinToneDbfs))
    return fail(error, text_of("--tone-level must be between %g and 0 dBFS", kMinToneDbfs));
  return true;
}

bool read_g711_law(const char *value, Options &o, std::string &error) {
  if (std::strcmp(value, "mu") != 0 && std::strcmp(value, "a") != 0)
    return fail(error, "--g711-law takes mu or a, not " + quoted(value));
  // Assigned in both cases rather than just set for "a", so that the last of several --g711-law
  // options wins.
  o.g711_alaw = std::strcmp(value, "a") == 0;
  return true;
}

bool read_log_level(const char *value, Options &o, std::string &error) {
  for (const auto &[name, level] : kLogLevels)
    if (std::strcmp(value, name) == 0) {
      o.log_level = level;
      return true;
    }
  // Reached when no name matched exactly; "Info" or "warn" ends up here. No default is marked in
  // this list, as it goes into an error message.
  return fail(error, "--log-level takes " + log_level_choices() + ", not " + quoted(value));
}

bool read_stall(const char *value, Options &o, std::string &error) {
  // GLib passes null when the option is given without a value, so a bare --fault-stall means open.
  // The null test must come first, because strcmp may not be given null.
  if (value == nullptr || std::strcmp(value, "open") == 0) {
    o.faults.stall = StallPoint::open;
  } else if (std::strcmp(value, "pull") == 0) {
    o.faults.stall = StallPoint::pull;
  } else {
    return fail(error, "--fault-stall takes open or pull, not " + quoted(value));
  }
  return true;
}

// The readers of the options that only switch something on, and of the
// whole numbers, each with its name and range.
template <bool Options::*Field>
bool switch_on(const char *, Options &o, std::string &) {
  // The field is a template argument, so each instance is a plain function that fits Reader and
  // needs no captured state. The value is ignored, since GLib passes none for these options.
  o.*Field = true;
  return true;
}

template <bool Faults::*Field>
bool fault_on(const char *, Options &o, std::string &) {
  o.faults.*Field = true;
  return true;
}

template <auto Name, int Min, int Max, int Options::*Field>
bool option_int(const char *value, Options &o, std::string &error) {
  // The limits and the field are fixed at compile time, and the table row names the instance. The
  // shared checks and the error wording stay in read_int.
  return read_int(Name, value, Min, Max, o.*Field, error);
}

template <auto Name, int Min, int Max, int Faults::*Field>
bool fault_int(const char *value, Options &o, std::string &error) {
  return read_int(Name, value, Min, Max, o.faults.*Field, error);
}

bool show_version(const char *, Options &, std::string &) {
  std::puts(zelaudio::tools::kVersion);
  // Ends the process from inside the parse, so options after --version are not read and
  // parse_options does not return. exit flushes what puts wrote.
  std::exit(0);
}

// These names are arrays because a string literal cannot be a template argument, while the address
// of a static array can. Using the same array for the row and for its reader keeps the name in
// error messages equal to the option's name.
constexpr char kPeriodMs[] = "period-ms";
constexpr char kMaxClients[] = "max-clients";
constexpr char kMaxClientsPerUser[] = "max-clients-per-user";
constexpr char kIdleTimeout[] = "idle-timeout";
constexpr char kShortAck[] = "fault-short-ack";
constexpr char kEmptyEvery[] = "fault-empty-every";
constexpr char kCutPayload[] = "fault-cut-payload";
constexpr char kTrickle[] = "fault-trickle";
constexpr char kCloseAfter[] = "fault-close-after";

// entry_for turns this into GLib flags, and option_names uses it to decide on the "=".
enum class Value { none, required, optional };

struct DeclaredOption {
  const char *name;
  Value value;
  const char *value_name;  // in --help
  // Owned here because many texts are formatted at start-up. entry_for hands GLib a pointer into
  // this string, so a row must not be changed or destroyed while a context uses it.
  std::string help;
  Reader read;
};

// Every option, once: its name, its value, its line in --help and its reader.
const DeclaredOption kOptions[] = {
    {"socket", Value::required, "PATH",
     "Listen on PATH (default " + kDefaults.socket_path + "); its folder is created when missing",
     read_socket},
    {"socket-mode", Value::required, "OCTAL",
     text_of("Permission bits of the socket file, 0 to %04lo (default %04o)", kPermissionBits,
             static_cast<unsigned>(kDefaults.socket_mode)),
     read_mode},
    {"fast", Value::none, nullptr,
     "Answer every PULL at once instead of in real time (timestamps still advance)",
     switch_on<&Options::fast>},
    {"input", Value::required, "INPUT",
     "Audio input: " + input_choices(static_cast<std::size_t>(kDefaults.input)), read_input},
    {"tone-frequency", Value::required, "HZ",
     text_of("Frequency of the tone input (default %g)", kDefaults.tone_frequency),
     read_tone_frequency},
    {"tone-level", Value::required, "DBFS",
     text_of("Peak level of the tone input (default %g)", kDefaults.tone_level_dbfs),
     read_tone_level},
    {"loop", Value::none, nullptr,
     "Start a file input again at its end (default: the stream ends and the next PULL gets "
     "the connection closed)",
     switch_on<&Options::loop>},
    {"g711-law", Value::required, "mu|a",
     "G.711 companding: " + choices_text({"mu", "a"}, kDefaults.g711_alaw ? 1 : 0), read_g711_law},
    {kPeriodMs, Value::required, "N",
     text_of("Frame duration of raw, G.711 and G.726 streams (default %d)", kDefaults.period_ms),
     option_int<kPeriodMs, 1, 1000, &Options::period_ms>},
    {kMaxClients, Value::required, "N",
     text_of("Connections served at once; more are closed at once (default %d)",
             kDefaults.max_clients),
     option_int<kMaxClients, 1, 1'000'000, &Options::max_clients>},
    {kMaxClientsPerUser, Value::required, "N",
     "Connections one user may have at once; more get \"ERR 0 busy\" (default a quarter of "
     "--max-clients, at least 1)",
     option_int<kMaxClientsPerUser, 1, 1'000'000, &Options::max_clients_per_user>},
    {kIdleTimeout, Value::required, "SECONDS",
     text_of("Close a stream that gets no PULL, or whose client takes no byte of a reply, for "
             "this long (default %d; 0: never)",
             kDefaults.idle_timeout_s),
     option_int<kIdleTimeout, 0, 86400, &Options::idle_timeout_s>},
    {"log-level", Value::required, "LEVEL", log_level_choices(default_log_level()), read_log_level},
    {"fault-refuse", Value::none, nullptr, "Fault: refuse every open (\"ERR 0 refused\")",
     fault_on<&Faults::refuse>},
    {kShortAck, Value::required, "N",
     text_of("Fault: send only the first N bytes (0 to %zu) of the acknowledgement, then close",
             kAckSize - 1),
     fault_int<kShortAck, 0, static_cast<int>(kAckSize) - 1, &Faults::short_ack>},
    {"fault-reset-ack", Value::none, nullptr,
     "Fault: reset the connection while the client waits for the acknowledgement",
     fault_on<&Faults::reset_ack>},
    {kEmptyEvery, Value::required, "N",
     "Fault: answer every Nth PULL with a zero-size frame (no audio is skipped)",
     fault_int<kEmptyEvery, 0, G_MAXINT, &Faults::empty_every>},
    {kCutPayload, Value::required, "N",
     "Fault: after N good frames send half of the next payload, then close",
     fault_int<kCutPayload, 0, G_MAXINT, &Faults::cut_payload>},
    {kTrickle, Value::required, "N",
     "Fault: write every reply N bytes at a time, about half a millisecond apart",
     fault_int<kTrickle, 0, G_MAXINT, &Faults::trickle>},
    {kCloseAfter, Value::required, "N",
     "Fault: close the connection right after the Nth frame (0: right after the "
     "acknowledgement)",
     fault_int<kCloseAfter, 0, G_MAXINT, &Faults::close_after>},
    {"fault-stall", Value::optional, "open|pull",
     "Fault: never answer: open (default) never acknowledges, pull acknowledges and then "
     "never answers a PULL",
     read_stall},
    {"version", Value::none, nullptr, "Show the version", show_version},
};

// What GLib's callback needs to reach the options and keep the reason.
struct ParseState {
  // A reference to the caller's options, so readers change them as parsing goes along; a failure
  // halfway leaves the earlier options applied.
  Options &options;
  std::string error;
};

gboolean read_option(const gchar *option_name, const gchar *value, gpointer data, GError **gerror) {
  auto *state = static_cast<ParseState *>(data);
  // Entries are declared without a short letter, so GLib passes the long form, as in "--loop", and
  // cutting two characters gives "loop".
  const std::string_view name = std::string_view(option_name).substr(2);  // after "--"
  for (const DeclaredOption &option : kOptions) {
    // Compares whole names, so "max-clients" does not match the row of "max-clients-per-user".
    if (name != option.name) continue;
    if (option.read(value, state->options, state->error)) return TRUE;
    // The literal form is needed because the message quotes what the user typed, and a percent
    // sign in it must not be read as a format.
    g_set_error_literal(gerror, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, state->error.c_str());
    return FALSE;
  }
  // Not expected to be reached: the entries given to GLib were made from the same table.
  return FALSE;
}

GOptionEntry entry_for(const DeclaredOption &option) {
  // GLib requires an argument for a callback entry unless a flag says otherwise, which is why
  // `required` adds no flag.
  const int flags = option.value == Value::none       ? G_OPTION_FLAG_NO_ARG
                    : option.value == Value::optional ? G_OPTION_FLAG_OPTIONAL_ARG
                                                      : G_OPTION_FLAG_NONE;
  // Values reach the readers as the bytes given, paths too.
  return {option.name,
          0,
          flags | G_OPTION_FLAG_FILENAME,
          G_OPTION_ARG_CALLBACK,
          reinterpret_cast<gpointer>(read_option),
          option.help.c_str(),
          option.value_name};
}

// GLib prints --help with g_print, each option's text on one line; while
// the options are read, what it prints goes out broken to the terminal's
// width.
void print_wrapped(const gchar *text) {
  // The wrapped string is a temporary that lives until fputs returns, so its pointer is valid for
  // the whole call.
  std::fputs(wrap_help(text).c_str(), stdout);
}

// The print handler is global to the process, so it is swapped for a scope and put back by the
// destructor. Copying is disabled because a second object would restore the handler again, at the
// wrong time.
class WrappedPrint {
 public:
  WrappedPrint() : previous_(g_set_print_handler(print_wrapped)) {}
  WrappedPrint(const WrappedPrint &) = delete;
  WrappedPrint &operator=(const WrappedPrint &) = delete;
  ~WrappedPrint() { g_set_print_handler(previous_); }

 private:
  GPrintFunc previous_;
};

}  // namespace

std::vector<std::string> option_names() {
  std::vector<std::string> names;
  // An option with an optional value is listed without "=", since it may stand alone:
  // "--fault-stall", but "--socket=".
  for (const DeclaredOption &option : kOptions)
    names.push_back(std::string("--") + option.name + (option.value == Value::required ? "=" : ""));
  return names;
}

bool parse_options(int argc, char **argv, Options &o, std::string &error) {
  std::vector<GOptionEntry> entries;
  for (const DeclaredOption &option : kOptions) entries.push_back(entry_for(option));
  // GLib finds the end of the array by the null name; without this entry it would read past the
  // vector.
  entries.push_back({nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr});

  // Lives on the stack and is reached through the group's user data, so it must outlast the parse;
  // no destroy function is registered for it.
  ParseState state{o, {}};
  std::unique_ptr<GOptionContext, decltype(&g_option_context_free)> context(
      g_option_context_new(nullptr), g_option_context_free);
  g_option_context_set_summary(context.get(), kSummary);
  g_option_context_set_description(context.get(), kDescription.c_str());
  GOptionGroup *group = g_option_group_new("main", "", "", &state, nullptr);
  g_option_group_add_entries(group, entries.data());
  // The context takes ownership of the group and frees it with itself, so the group must not be
  // released separately.
  g_option_context_set_main_group(context.get(), group);

  GError *gerror = nullptr;
  // Declared before the parse so that --help is already wrapped, and restored on either way out of
  // this function. On --help GLib exits inside the parse, without a return.
  const WrappedPrint wrapped;
  // GLib removes the options it recognises from argv and lowers argc. Both are this function's own
  // copies, but the array behind argv is the caller's and is rearranged.
  if (!g_option_context_parse(context.get(), &argc, &argv, &gerror)) {
    // The message is copied before the GError that owns it is freed.
    error = gerror->message;
    g_error_free(gerror);
    return false;
  }
  // What is left after the program name is not an option. The daemon takes no positional
  // arguments, and the first one is named in the error.
  if (argc > 1) return fail(error, std::string("unexpected argument \"") + argv[1] + "\"");
  return true;
}

}  // namespace zelaudio::mediad
