// How applications find the plugin's elements without naming them: the
// device provider lists the device's sources (where its daemon answers)
// and sinks, and autoaudiosrc and autoaudiosink take these elements on the
// device and something else where it is not there.
#include <alsa/asoundlib.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "gst_support.h"
#include "test_namespace.h"

namespace zelaudio::test {
namespace {

class DeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    require_test_namespace();
    if (IsSkipped() || HasFailure()) return;
    require_plugin();
  }

  void TearDown() override {
    g_unsetenv("ALSA_CONFIG_PATH");
    snd_config_update_free_global();
  }

  void start_daemon() {
    daemon_ = std::make_unique<DaemonProcess>(ZELAUDIO_MEDIAD_PATH, std::vector<std::string>{});
    ASSERT_TRUE(daemon_->start());
  }

  // What the test's own ALSA configuration defines.
  enum class Sinks {
    kNone,         // no sound at all: "default" does not open
    kDefaultOnly,  // some machine's sound: "default" (the null device), no audiosinkN
    kDevice,       // the device: the test sink as "default" and as sink 0
  };

  void use_sinks(Sinks sinks) {
    const std::string conf = (dir_ / "test.conf");
    std::ofstream out(conf);
    out << "!@hooks []\n";
    switch (sinks) {
      case Sinks::kNone: out << "pcm.!default { type hw card 99 }\n"; break;
      case Sinks::kDefaultOnly: out << "pcm.!default { type null }\n"; break;
      case Sinks::kDevice: {
        const std::string sink =
            std::string("{ type testsink file \"") + (dir_ / "played.raw") + "\" }\n";
        out << "pcm_type.testsink { lib \"" << TEST_SINK_PLUGIN << "\" }\n"
            << "pcm.!default " << sink << "pcm.audiosink0 " << sink;
        break;
      }
    }
    out.close();
    g_setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + conf).c_str(), TRUE);
    snd_config_update_free_global();
  }

  TempFolder dir_;
  std::unique_ptr<DaemonProcess> daemon_;
};

std::vector<std::string> listed(const char *device_class) {
  GstDeviceMonitor *monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, device_class, nullptr);
  std::vector<std::string> names;
  EXPECT_TRUE(gst_device_monitor_start(monitor));
  GList *devices = gst_device_monitor_get_devices(monitor);
  for (GList *d = devices; d != nullptr; d = d->next) {
    gchar *name = gst_device_get_display_name(GST_DEVICE(d->data));
    names.emplace_back(name);
    g_free(name);
  }
  g_list_free_full(devices, gst_object_unref);
  gst_device_monitor_stop(monitor);
  gst_object_unref(monitor);
  return names;
}

bool has(const std::vector<std::string> &names, const std::string &name) {
  for (const std::string &n : names)
    if (n == name) return true;
  return false;
}

// The device's source and sink are listed, each making its element.
TEST_F(DeviceTest, ProviderListsTheDevicesSourcesAndSinks) {
  start_daemon();
  use_sinks(Sinks::kDevice);
  EXPECT_TRUE(has(listed("Audio/Source"), "Device audio source 1"));
  EXPECT_TRUE(has(listed("Audio/Sink"), "Device audio sink 0"));

  GstDeviceMonitor *monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
  ASSERT_TRUE(gst_device_monitor_start(monitor));
  GList *devices = gst_device_monitor_get_devices(monitor);
  bool made = false;
  for (GList *d = devices; d != nullptr; d = d->next) {
    GstElement *element = gst_device_create_element(GST_DEVICE(d->data), nullptr);
    if (element == nullptr) continue;
    if (std::string(GST_OBJECT_NAME(gst_element_get_factory(element))) == "zelaudiosrc") {
      gint source = 0;
      g_object_get(element, "source", &source, nullptr);
      EXPECT_EQ(source, 1);
      made = true;
    }
    gst_object_unref(element);
  }
  g_list_free_full(devices, gst_object_unref);
  gst_device_monitor_stop(monitor);
  gst_object_unref(monitor);
  EXPECT_TRUE(made);
}

// Without a daemon there is no source to list, nor without sinks a sink.
TEST_F(DeviceTest, ProviderListsNothingThatIsNotThere) {
  use_sinks(Sinks::kNone);
  EXPECT_FALSE(has(listed("Audio/Source"), "Device audio source 1"));
  EXPECT_FALSE(has(listed("Audio/Sink"), "Device audio sink 0"));
}

// What an auto element chose, once it is READY in a pipeline, and what
// came on the pipeline's bus meanwhile.
struct Choice {
  std::string element;
  std::vector<std::string> messages;  // errors and warnings
};

Choice chosen(const char *auto_element) {
  Choice choice;
  GstElement *pipeline = gst_pipeline_new(nullptr);
  GstElement *element = gst_element_factory_make(auto_element, nullptr);
  EXPECT_NE(element, nullptr);
  if (element == nullptr) {
    gst_object_unref(pipeline);
    return choice;
  }
  gst_bin_add(GST_BIN(pipeline), element);
  EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
  GstIterator *children = gst_bin_iterate_elements(GST_BIN(element));
  GValue item = G_VALUE_INIT;
  if (gst_iterator_next(children, &item) == GST_ITERATOR_OK) {
    GstElementFactory *factory = gst_element_get_factory(GST_ELEMENT(g_value_get_object(&item)));
    choice.element = factory != nullptr ? GST_OBJECT_NAME(factory) : "";
    g_value_unset(&item);
  }
  gst_iterator_free(children);
  GstBus *bus = gst_element_get_bus(pipeline);
  while (GstMessage *message =
             gst_bus_pop_filtered(bus, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING))) {
    GError *error = nullptr;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
      gst_message_parse_error(message, &error, nullptr);
    else
      gst_message_parse_warning(message, &error, nullptr);
    choice.messages.emplace_back(std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " +
                                 error->message);
    g_error_free(error);
    gst_message_unref(message);
  }
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return choice;
}

std::string all(const std::vector<std::string> &messages) {
  std::string text;
  for (const std::string &m : messages) text += m + "\n";
  return text;
}

TEST_F(DeviceTest, AutoElementsTakeTheDevicesOnTheDevice) {
  start_daemon();
  use_sinks(Sinks::kDevice);
  for (const char *element : {"autoaudiosrc", "autoaudiosink"}) {
    const Choice choice = chosen(element);
    EXPECT_EQ(choice.element,
              std::string(element) == "autoaudiosrc" ? "zelaudiosrc" : "zelaudiosink");
    EXPECT_TRUE(choice.messages.empty()) << all(choice.messages);
  }
}

// Where no sound opens at all, the auto elements still choose something.
TEST_F(DeviceTest, AutoElementsFallBackElsewhere) {
  use_sinks(Sinks::kNone);
  const std::string source = chosen("autoaudiosrc").element, sink = chosen("autoaudiosink").element;
  EXPECT_NE(source, "zelaudiosrc");
  EXPECT_FALSE(source.empty());
  EXPECT_NE(sink, "zelaudiosink");
  EXPECT_FALSE(sink.empty());
}

// On a machine that is not the device (no daemon, no audiosinkN, a
// "default" that plays), the auto elements take ALSA's own elements, and
// the application hears nothing of the candidates they passed over.
TEST_F(DeviceTest, AutoElementsTakeTheMachinesOwnElsewhere) {
  use_sinks(Sinks::kDefaultOnly);
  for (const char *element : {"autoaudiosrc", "autoaudiosink"}) {
    const Choice choice = chosen(element);
    EXPECT_EQ(choice.element, std::string(element) == "autoaudiosrc" ? "alsasrc" : "alsasink");
    EXPECT_TRUE(choice.messages.empty()) << all(choice.messages);
  }
  // The sink it passed over leaves ALSA's own as it was: it plays.
  ElementPtr pipeline = launch("audiotestsrc num-buffers=20 ! autoaudiosink");
  ASSERT_TRUE(pipeline);
  auto error = run_to_end(pipeline.get(), std::chrono::milliseconds(10000));
  EXPECT_EQ(error, nullptr) << error->message << "\n" << error->debug;
}

// Alone, the sink on "default" fails to go to READY there, saying what is
// missing and how to choose a sink; a sink chosen by number is not found.
TEST_F(DeviceTest, SinkOnDefaultNeedsTheDevicesSinks) {
  use_sinks(Sinks::kDefaultOnly);
  for (const int device : {-1, 0}) {
    ElementPtr pipeline =
        launch("audiotestsrc ! zelaudiosink name=sink device=" + std::to_string(device));
    ASSERT_TRUE(pipeline);
    EXPECT_EQ(gst_element_set_state(pipeline.get(), GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
    auto error = wait_for_error(pipeline.get(), std::chrono::milliseconds(0));
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->source, "sink");
    if (device < 0) {
      EXPECT_NE(error->message.find("defines no audio sink plug:audiosinkN"), std::string::npos)
          << error->message;
      EXPECT_NE(error->debug.find("device=N"), std::string::npos) << error->debug;
    } else {
      EXPECT_NE(error->message.find("Could not open the audio output plug:audiosink0"),
                std::string::npos)
          << error->message;
    }
    EXPECT_NE(error->debug.find("Playback open error: "), std::string::npos) << error->debug;
  }
}

// gst-device-monitor-1.0 lists them too, as a user sees it.
TEST_F(DeviceTest, DeviceMonitorToolListsThem) {
  start_daemon();
  use_sinks(Sinks::kDevice);
  const ToolResult result =
      run_gst_tool({"gst-device-monitor-1.0", "Audio/Source", "Audio/Sink"}, dir_);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("Device audio source 1"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Device audio sink 0"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("zelaudiosrc source=1"), std::string::npos) << result.out;
}

// The pipeline's clock, once it plays.
std::string clock_of(const std::string &description) {
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
  EXPECT_EQ(error, nullptr);
  g_clear_error(&error);
  if (pipeline == nullptr) return "";
  EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  EXPECT_NE(gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND),
            GST_STATE_CHANGE_FAILURE);
  GstClock *clock = gst_element_get_clock(pipeline);
  // The source's clock by its name, any other by its kind.
  std::string name = clock == nullptr ? ""
                     : g_str_has_prefix(GST_OBJECT_NAME(clock), "zelaudio")
                         ? GST_OBJECT_NAME(clock)
                         : G_OBJECT_TYPE_NAME(clock);
  if (clock != nullptr) gst_object_unref(clock);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return name;
}

// The sink provides its device's clock; beside the source, which provides
// the capture's, it follows that one.
TEST_F(DeviceTest, SinkProvidesTheClockOrFollowsTheSources) {
  start_daemon();
  use_sinks(Sinks::kDevice);
  EXPECT_EQ(clock_of("audiotestsrc num-buffers=100 ! zelaudiosink"), "GstAudioClock");
  EXPECT_EQ(clock_of("zelaudiosrc codec=raw samplerate=16000 ! zelaudiosink"), "zelaudiosrc-clock");
}

}  // namespace
}  // namespace zelaudio::test
