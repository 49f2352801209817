// An ALSA configuration of the test's own, in a temporary folder, for the
// playback tests: sinks are ALSA's file plugin over the null device (or a
// plugin the test names), and the tests read back the bytes they received.
#pragma once

#include <gtest/gtest.h>

extern "C" {
#include <alsa/asoundlib.h>
}

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace zelaudio::test {

// alsa.conf defines "plug" and "null"; it has to come first.
inline constexpr char kSystemAlsaConf[] = "/usr/share/alsa/alsa.conf";

using Bytes = std::vector<std::uint8_t>;

// Gives the test process an ALSA configuration of its own in a temporary
// folder, removed afterwards.
class AlsaConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    gchar *dir = g_dir_make_tmp("zelaudio-output-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
    g_free(dir);
  }

  void TearDown() override {
    for (const char *name : {"test.conf", "default.raw", "sink0.raw", "played.raw", "events"})
      g_remove(path(name).c_str());
    g_rmdir(dir_.c_str());
    g_unsetenv("ALSA_CONFIG_PATH");
    snd_config_update_free_global();
  }

  // The machine's own files (/etc/asound.conf, ~/.asoundrc) are loaded by
  // alsa.conf's hooks after every listed file; dropping the hooks keeps them
  // from redirecting the test's devices.
  void use_config(const std::string &definitions) {
    const std::string conf = path("test.conf");
    std::ofstream(conf) << "!@hooks []\n" << definitions;
    g_setenv("ALSA_CONFIG_PATH", (std::string(kSystemAlsaConf) + ":" + conf).c_str(), TRUE);
    snd_config_update_free_global();  // alsa-lib caches the configuration it read
  }

  std::string file_sink(const char *pcm, const char *file) const {
    return std::string("pcm.") + pcm + " { type file slave.pcm \"null\" file \"" + path(file) +
           "\" format \"raw\" }\n";
  }

  std::string path(const char *name) const { return dir_ + "/" + name; }

  // The file's bytes, or nothing when it does not exist.
  std::optional<Bytes> read(const char *name) const {
    std::ifstream in(path(name), std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string dir_;
};

}  // namespace zelaudio::test
