#include "gst_support.h"

#include <cmath>
#include <fstream>
#include <iterator>

#if defined(__SANITIZE_ADDRESS__)
// System libraries are built without frame pointers, so the fast unwinder
// stops at g_malloc; the suppressions of GLib's own one-time allocations
// (tests/reliability/suppressions/lsan.supp) need the whole stack.
extern "C" const char *__asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
#endif

namespace zelaudio::test {
namespace {

std::unique_ptr<PipelineError> error_of(GstMessage *message) {
  GError *error = nullptr;
  gchar *debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  auto result = std::make_unique<PipelineError>();
  result->message = error->message;
  result->debug = debug != nullptr ? debug : "";
  result->source = GST_OBJECT_NAME(GST_MESSAGE_SRC(message));
  g_error_free(error);
  g_free(debug);
  return result;
}

// GStreamer's default set-up for this process, undone at its end so that
// the leak checker sees only what the tests left behind.
class GstEnvironment : public testing::Environment {
 public:
  void TearDown() override {
    if (gst_is_initialized()) gst_deinit();
  }
};
[[maybe_unused]] testing::Environment *const kGstEnvironment =
    testing::AddGlobalTestEnvironment(new GstEnvironment);

struct Setting {
  const char *name;
  std::string value;
};

// Where GStreamer looks for plugins and keeps its registry, for this process
// and for the tools it runs: the project's plugin from the build, the system
// plugins the tests name (tests/gst/CMakeLists.txt), nothing of the user's.
// Each in both spellings, since the versioned one wins where it is set.
std::vector<Setting> plugin_settings(const std::string &registry) {
  return {{"GST_PLUGIN_PATH", ZELAUDIO_GST_PLUGIN_DIR},
          {"GST_PLUGIN_PATH_1_0", ZELAUDIO_GST_PLUGIN_DIR},
          {"GST_PLUGIN_SYSTEM_PATH", ZELAUDIO_GST_SYSTEM_PLUGINS},
          {"GST_PLUGIN_SYSTEM_PATH_1_0", ZELAUDIO_GST_SYSTEM_PLUGINS},
          {"GST_REGISTRY", registry},
          {"GST_REGISTRY_1_0", registry}};
}

}  // namespace

void require_plugin() {
  if (!gst_is_initialized()) {
    for (const Setting &setting : plugin_settings(ZELAUDIO_GST_REGISTRY))
      g_setenv(setting.name, setting.value.c_str(), TRUE);
    // Plugins are scanned in this process rather than by GStreamer's helper,
    // which could not load a plugin built with the sanitizers.
    g_setenv("GST_REGISTRY_FORK", "no", TRUE);
    gst_init(nullptr, nullptr);
  }
  GstPlugin *plugin = gst_registry_find_plugin(gst_registry_get(), "zelaudio");
  ASSERT_NE(plugin, nullptr) << "no plugin in " << ZELAUDIO_GST_PLUGIN_DIR;
  gst_object_unref(plugin);
}

ElementPtr launch(const std::string &description) {
  GError *error = nullptr;
  ElementPtr pipeline(gst_parse_launch(description.c_str(), &error));
  EXPECT_EQ(error, nullptr)
      << description << ": " << error->message
      << (g_error_matches(error, GST_PARSE_ERROR, GST_PARSE_ERROR_NO_SUCH_ELEMENT)
              ? " (the tests load only the system plugins listed in tests/gst/CMakeLists.txt)"
              : "");
  g_clear_error(&error);
  return pipeline;
}

std::unique_ptr<PipelineError> wait_for_error(GstElement *pipeline,
                                              std::chrono::milliseconds limit) {
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *message = gst_bus_timed_pop_filtered(
      bus, std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count(), GST_MESSAGE_ERROR);
  gst_object_unref(bus);
  if (message == nullptr) return nullptr;
  auto error = error_of(message);
  gst_message_unref(message);
  return error;
}

std::unique_ptr<PipelineError> run_to_end(GstElement *pipeline, std::chrono::milliseconds limit) {
  std::unique_ptr<PipelineError> error;
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *message = gst_bus_timed_pop_filtered(
      bus, std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count(),
      static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  gst_object_unref(bus);
  if (message == nullptr) {
    ADD_FAILURE() << "neither EOS nor an error within " << limit.count() << " ms";
  } else {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) error = error_of(message);
    gst_message_unref(message);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  return error;
}

std::vector<std::uint8_t> read_bytes(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::int16_t> read_samples(const std::string &file) {
  const std::vector<std::uint8_t> bytes = read_bytes(file);
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return samples;
}

ToneMeasure measure_tone(const std::vector<std::int16_t> &samples, int rate) {
  std::size_t crossings = 0, first = 0, last = 0;
  double energy = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    energy += double(samples[i]) * samples[i];
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  if (crossings < 2) return {0, 0};
  return {double(crossings - 1) * rate / double(last - first),
          std::sqrt(energy / double(samples.size() - 1))};
}

ToolResult run_gst_tool(const std::vector<std::string> &argv, const TempFolder &dir) {
  EnvironmentSettings settings;
  for (const Setting &setting : plugin_settings(dir / "registry.bin"))
    settings.emplace_back(setting.name, setting.value);
#ifdef GST_TOOL_PRELOAD
  // The plugin is built with the sanitizers, GStreamer's tools are not: the
  // runtime has to be loaded first. The tools' own allocations at exit are
  // not this project's, and their GLib's locks are hidden from the thread
  // checker, so the leak and race checks are the in-process tests' job.
  settings.insert(settings.end(), {{"LD_PRELOAD", GST_TOOL_PRELOAD},
                                   {"ASAN_OPTIONS", "detect_leaks=0"},
                                   {"TSAN_OPTIONS", "report_bugs=0"}});
#endif
  return run_program(argv, settings);
}

}  // namespace zelaudio::test
