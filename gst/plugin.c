/* The gstzelaudio plugin: the device's capture streams and playback
 * output as GStreamer elements. */
#include <gst/gst.h>

#include "gstzelaudiodevice.h"
#include "gstzelaudiosink.h"
#include "gstzelaudiosrc.h"

static gboolean plugin_init(GstPlugin* plugin) {
  gboolean ok = FALSE;

  ok |= GST_ELEMENT_REGISTER(zelaudiosrc, plugin);
  ok |= GST_ELEMENT_REGISTER(zelaudiosink, plugin);
  ok |= GST_DEVICE_PROVIDER_REGISTER(zelaudiodeviceprovider, plugin);
  return ok;
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, zelaudio,
                  "The device's audio capture streams and playback output", plugin_init, VERSION,
                  "Proprietary", PACKAGE, GST_PACKAGE_ORIGIN)
