// gst-inspect-1.0 loads the plugin from the build, as a user's does from
// GST_PLUGIN_PATH, and has nothing to warn about.
#include <gtest/gtest.h>

#include <string>

#include "gst_support.h"

namespace zelaudio::test {
namespace {

class PluginListing : public testing::TestWithParam<const char *> {};

TEST_P(PluginListing, PrintsNoWarnings) {
  TempFolder dir;
  const ToolResult result = run_gst_tool({"gst-inspect-1.0", GetParam()}, dir);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out.find("WARN"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("CRITICAL"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(GetParam()), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(PluginAndElements, PluginListing,
                         testing::Values("zelaudio", "zelaudiosrc", "zelaudiosink"));

}  // namespace
}  // namespace zelaudio::test
