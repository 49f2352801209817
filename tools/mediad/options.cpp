#include "options.h"

#include <glib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "version.h"

namespace zelaudio::mediad {
namespace {

constexpr char kSummary[] =
    "Serves capture streams of encoded audio on a Unix stream socket, one stream per\n"
    "connection, as the device's media daemon does.";

constexpr char kDescription[] =
    "Protocol: a client sends \"OPEN audio <parameters>\\n\" (at most 1023 bytes, within\n"
    "5 seconds), gets a 16-byte acknowledgement (\"OK\", or \"ERR <code> <word>\" where\n"
    "<code> is the library's diagnosis code 3 to 7, or 0), then sends \"PULL\\n\" for each\n"
    "frame (a 24-byte little-endian header and the payload) and \"CLOSE\\n\" at the end.\n"
    "\n"
    "Streams: raw S16LE, g711 (mu-law or A-law), g726 (3 or 4 bits a sample, RFC 3551\n"
    "packing: first sample in the low bits), aac (AAC-LC, ADTS header per frame when\n"
    "adtsenabled=1), opus (one packet a frame; 32000 Hz streams are encoded at 48000 Hz).\n"
    "Frames: raw, g711 and g726 one period (--period-ms); aac 1024 samples; opus 20 ms.\n"
    "Timestamps: microseconds on CLOCK_MONOTONIC; the first frame is stamped with the\n"
    "time of the open, each next one a frame's duration later.\n"
    "\n"
    "Inputs: tone (a sine starting at phase zero), file:PATH (any file libavformat reads,\n"
    "mixed down to mono and resampled), alsa:DEVICE (S16 mono at 48000 Hz, resampled;\n"
    "use a plug device for hardware). Clients cannot choose an input.\n"
    "\n"
    "Exit status: 0 after SIGINT or SIGTERM, 1 on bad options or inputs, 2 when the\n"
    "socket cannot be set up.";

struct Parsed {
  gchar *socket = nullptr;
  gchar *socket_mode = nullptr;
  gboolean fast = FALSE;
  gchar *input = nullptr;
  gdouble tone_frequency = 1000.0;
  gdouble tone_level = -6.0;
  gboolean loop = FALSE;
  gchar *g711_law = nullptr;
  gint period_ms = 64;
  gint max_clients = 512;
  gchar *log_level = nullptr;
  gboolean fault_refuse = FALSE;
  gint fault_short_ack = -1;
  gboolean fault_reset_ack = FALSE;
  gint fault_empty_every = 0;
  gint fault_cut_payload = -1;
  gint fault_trickle = 0;
  gint fault_close_after = -1;
  StallPoint stall = StallPoint::none;
  gboolean version = FALSE;

  ~Parsed() {
    for (gchar *s : {socket, socket_mode, input, g711_law, log_level}) g_free(s);
  }
};

gboolean parse_stall(const gchar *, const gchar *value, gpointer data, GError **error) {
  auto *parsed = static_cast<Parsed *>(data);
  if (value == nullptr || g_str_equal(value, "open")) {
    parsed->stall = StallPoint::open;
  } else if (g_str_equal(value, "pull")) {
    parsed->stall = StallPoint::pull;
  } else {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                "--fault-stall takes open or pull, not \"%s\"", value);
    return FALSE;
  }
  return TRUE;
}

bool fail(std::string &error, std::string text) {
  error = std::move(text);
  return false;
}

bool read_input(const gchar *text, Options &o, std::string &error) {
  if (text == nullptr || g_str_equal(text, "tone")) return true;
  const std::string value(text);
  if (value.starts_with("file:") && value.size() > 5) {
    o.input = InputKind::file;
    o.input_name = value.substr(5);
    return true;
  }
  if (value.starts_with("alsa:") && value.size() > 5) {
    o.input = InputKind::alsa;
    o.input_name = value.substr(5);
    return true;
  }
  return fail(error, "--input takes tone, file:PATH or alsa:DEVICE, not \"" + value + "\"");
}

bool read_log_level(const gchar *text, Options &o, std::string &error) {
  if (text == nullptr) return true;
  constexpr std::pair<const char *, LogLevel> kLevels[] = {{"error", LogLevel::error},
                                                           {"warning", LogLevel::warning},
                                                           {"info", LogLevel::info},
                                                           {"debug", LogLevel::debug}};
  for (const auto &[name, level] : kLevels)
    if (g_str_equal(text, name)) {
      o.log_level = level;
      return true;
    }
  return fail(error,
              std::string("--log-level takes error, warning, info or debug, not \"") + text + "\"");
}

bool read_mode(const gchar *text, Options &o, std::string &error) {
  if (text == nullptr) return true;
  char *end = nullptr;
  const unsigned long mode = strtoul(text, &end, 8);
  if (*text == '\0' || *end != '\0' || mode > 07777)
    return fail(error, std::string("--socket-mode takes an octal mode, not \"") + text + "\"");
  o.socket_mode = static_cast<mode_t>(mode);
  return true;
}

bool check_ranges(const Parsed &p, std::string &error) {
  if (!(p.tone_frequency > 0 && p.tone_frequency <= 24000))
    return fail(error, "--tone-frequency must be above 0 and at most 24000 Hz");
  if (!(p.tone_level <= 0 && p.tone_level >= -120))
    return fail(error, "--tone-level must be between -120 and 0 dBFS");
  if (p.period_ms < 1 || p.period_ms > 1000)
    return fail(error, "--period-ms must be between 1 and 1000");
  if (p.max_clients < 1) return fail(error, "--max-clients must be at least 1");
  if (p.fault_short_ack > 15) return fail(error, "--fault-short-ack must be between 0 and 15");
  if (p.fault_empty_every < 0 || p.fault_trickle < 0)
    return fail(error, "--fault-empty-every and --fault-trickle take a count of 1 or more");
  return true;
}

void copy_faults(const Parsed &p, Faults &f) {
  f.refuse = p.fault_refuse;
  f.short_ack = p.fault_short_ack < 0 ? -1 : p.fault_short_ack;
  f.reset_ack = p.fault_reset_ack;
  f.empty_every = p.fault_empty_every;
  f.cut_payload = p.fault_cut_payload < 0 ? -1 : p.fault_cut_payload;
  f.trickle = p.fault_trickle;
  f.close_after = p.fault_close_after < 0 ? -1 : p.fault_close_after;
  f.stall = p.stall;
}

}  // namespace

bool parse_options(int argc, char **argv, Options &o, std::string &error) {
  Parsed p;
  const std::string socket_help = std::string("Listen on PATH (default ") +
                                  tools::kDaemonSocketPath +
                                  "); its folder is created when missing";
  const GOptionEntry entries[] = {
      {"socket", 0, 0, G_OPTION_ARG_FILENAME, &p.socket, socket_help.c_str(), "PATH"},
      {"socket-mode", 0, 0, G_OPTION_ARG_STRING, &p.socket_mode,
       "Permissions of the socket file (default 0666)", "OCTAL"},
      {"fast", 0, 0, G_OPTION_ARG_NONE, &p.fast,
       "Answer every PULL at once instead of in real time (timestamps still advance)", nullptr},
      {"input", 0, 0, G_OPTION_ARG_FILENAME, &p.input,
       "Audio input: tone (default), file:PATH or alsa:DEVICE", "INPUT"},
      {"tone-frequency", 0, 0, G_OPTION_ARG_DOUBLE, &p.tone_frequency,
       "Frequency of the tone input (default 1000)", "HZ"},
      {"tone-level", 0, 0, G_OPTION_ARG_DOUBLE, &p.tone_level,
       "Peak level of the tone input (default -6)", "DBFS"},
      {"loop", 0, 0, G_OPTION_ARG_NONE, &p.loop,
       "Start a file input again at its end (default: the stream ends and the next PULL gets "
       "the connection closed)",
       nullptr},
      {"g711-law", 0, 0, G_OPTION_ARG_STRING, &p.g711_law, "G.711 companding: mu (default) or a",
       "mu|a"},
      {"period-ms", 0, 0, G_OPTION_ARG_INT, &p.period_ms,
       "Frame duration of raw, G.711 and G.726 streams (default 64)", "N"},
      {"max-clients", 0, 0, G_OPTION_ARG_INT, &p.max_clients,
       "Connections served at once; more are closed at once (default 512)", "N"},
      {"log-level", 0, 0, G_OPTION_ARG_STRING, &p.log_level,
       "error, warning (default), info or debug", "LEVEL"},
      {"fault-refuse", 0, 0, G_OPTION_ARG_NONE, &p.fault_refuse,
       "Fault: refuse every open (\"ERR 0 refused\")", nullptr},
      {"fault-short-ack", 0, 0, G_OPTION_ARG_INT, &p.fault_short_ack,
       "Fault: send only the first N bytes (0 to 15) of the acknowledgement, then close", "N"},
      {"fault-reset-ack", 0, 0, G_OPTION_ARG_NONE, &p.fault_reset_ack,
       "Fault: reset the connection while the client waits for the acknowledgement", nullptr},
      {"fault-empty-every", 0, 0, G_OPTION_ARG_INT, &p.fault_empty_every,
       "Fault: answer every Nth PULL with a zero-size frame (no audio is skipped)", "N"},
      {"fault-cut-payload", 0, 0, G_OPTION_ARG_INT, &p.fault_cut_payload,
       "Fault: after N good frames send half of the next payload, then close", "N"},
      {"fault-trickle", 0, 0, G_OPTION_ARG_INT, &p.fault_trickle,
       "Fault: write every reply N bytes at a time, about half a millisecond apart", "N"},
      {"fault-close-after", 0, 0, G_OPTION_ARG_INT, &p.fault_close_after,
       "Fault: close the connection right after the Nth frame (0: right after the "
       "acknowledgement)",
       "N"},
      {"fault-stall", 0, G_OPTION_FLAG_OPTIONAL_ARG, G_OPTION_ARG_CALLBACK,
       reinterpret_cast<gpointer>(parse_stall),
       "Fault: never answer: open (default) never acknowledges, pull acknowledges and then "
       "never answers a PULL",
       "open|pull"},
      {"version", 0, 0, G_OPTION_ARG_NONE, &p.version, "Show the version", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };

  std::unique_ptr<GOptionContext, decltype(&g_option_context_free)> context(
      g_option_context_new(nullptr), g_option_context_free);
  g_option_context_set_summary(context.get(), kSummary);
  g_option_context_set_description(context.get(), kDescription);
  GOptionGroup *group = g_option_group_new("main", "", "", &p, nullptr);
  g_option_group_add_entries(group, entries);
  g_option_context_set_main_group(context.get(), group);

  GError *gerror = nullptr;
  if (!g_option_context_parse(context.get(), &argc, &argv, &gerror)) {
    error = gerror->message;
    g_error_free(gerror);
    return false;
  }
  if (p.version) {
    std::puts(zelaudio::tools::kVersion);
    std::exit(0);
  }
  if (argc > 1) return fail(error, std::string("unexpected argument \"") + argv[1] + "\"");
  if (!check_ranges(p, error)) return false;
  if (!read_input(p.input, o, error) || !read_log_level(p.log_level, o, error) ||
      !read_mode(p.socket_mode, o, error))
    return false;
  if (p.g711_law != nullptr && !g_str_equal(p.g711_law, "mu") && !g_str_equal(p.g711_law, "a"))
    return fail(error, std::string("--g711-law takes mu or a, not \"") + p.g711_law + "\"");
  if (p.socket != nullptr) {
    if (*p.socket == '\0') return fail(error, "--socket needs a path");
    o.socket_path = p.socket;
  }
  o.fast = p.fast;
  o.tone_frequency = p.tone_frequency;
  o.tone_level_dbfs = p.tone_level;
  o.loop = p.loop;
  o.g711_alaw = p.g711_law != nullptr && g_str_equal(p.g711_law, "a");
  o.period_ms = p.period_ms;
  o.max_clients = p.max_clients;
  copy_faults(p, o.faults);
  return true;
}

}  // namespace zelaudio::mediad
