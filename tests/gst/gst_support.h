// What the plugin's tests share: GStreamer set up once per test process, a
// temporary folder per test, pipelines run to their end, the daemon's tone
// measured, and GStreamer's own tools run as a user would.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "run_program.h"
#include "temp_folder.h"

namespace zelaudio::test {

// The daemon's default tone: 1 kHz at -6 dBFS.
inline constexpr double kToneHz = 1000.0;
inline constexpr double kToneRms = 32767.0 * 0.501187 / 1.41421356;

struct ObjectUnref {
  void operator()(gpointer object) const { gst_object_unref(object); }
};
using ElementPtr = std::unique_ptr<GstElement, ObjectUnref>;

// The first error a pipeline posted: its message, its debug text and the
// element that posted it.
struct PipelineError {
  std::string message;
  std::string debug;
  std::string source;
};

// Parses a gst-launch style description; fails the test when it cannot.
ElementPtr launch(const std::string &description);

// Plays the pipeline until EOS or an error, at most `limit`, then sets it to
// NULL. The error, if one came; a test failure when neither came in time.
std::unique_ptr<PipelineError> run_to_end(GstElement *pipeline, std::chrono::milliseconds limit);

// Waits on the pipeline's bus for an error, at most `limit`.
std::unique_ptr<PipelineError> wait_for_error(GstElement *pipeline,
                                              std::chrono::milliseconds limit);

std::vector<std::int16_t> read_samples(const std::string &file);
std::vector<std::uint8_t> read_bytes(const std::string &file);

struct ToneMeasure {
  double hz;
  double rms;
};
// Frequency (from rising zero crossings) and level of mono samples at rate.
ToneMeasure measure_tone(const std::vector<std::int16_t> &samples, int rate);

// Runs one of GStreamer's command-line tools with the plugin on
// GST_PLUGIN_PATH, the tests' system plugins alone on GST_PLUGIN_SYSTEM_PATH
// and a registry of its own in `dir`.
ToolResult run_gst_tool(const std::vector<std::string> &argv, const TempFolder &dir);

// Makes the plugin under test known to this process's GStreamer, which
// loads no plugin but it and the system plugins the tests name.
void require_plugin();

}  // namespace zelaudio::test
