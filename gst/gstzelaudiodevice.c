/*
 * Probes for audio endpoints and wraps each one in a GstDevice that can later build or retarget a
 * matching element. A probe joins two lists: the capture sources the library reports while the
 * daemon answers, and the playback outputs that open one after another from number 0. Each entry
 * stores a factory name, a property name and a number, so one device type serves both directions.
 * The playback caps, the output name and the open test used by the probe are also exported through
 * the header.
 */
#include "gstzelaudiodevice.h"

#include <zelaudio.h>

#include "gstzelaudioformat.h"
#include "gstzelaudioreader.h"

GST_DEBUG_CATEGORY_STATIC(gst_zel_audio_device_debug);
#define GST_CAT_DEFAULT gst_zel_audio_device_debug

/* Sinks looked for: "plug:audiosink0" and on, while they open. */
#define MAX_SINKS 8

struct _GstZelAudioDeviceProvider {
  GstDeviceProvider parent;
};

struct _GstZelAudioDevice {
  GstDevice parent;
  const gchar *element; /* the factory that makes it, static */
  /* Name of the integer property that selects the endpoint. Like element it is borrowed and never
     freed here, so pass a string that outlives the device, such as a literal. */
  const gchar *property;
  /* Source number for capture, output index for playback. */
  gint number;
};

G_DEFINE_TYPE(GstZelAudioDevice, gst_zel_audio_device, GST_TYPE_DEVICE)

static GstElement *gst_zel_audio_device_create_element(GstDevice *device, const gchar *name) {
  GstZelAudioDevice *self = GST_ZEL_AUDIO_DEVICE(device);
  GstElement *element = gst_element_factory_make(self->element, name);

  if (element != NULL) g_object_set(element, self->property, self->number, NULL);
  return element;
}

static gboolean gst_zel_audio_device_reconfigure_element(GstDevice *device, GstElement *element) {
  GstZelAudioDevice *self = GST_ZEL_AUDIO_DEVICE(device);

  /* Only the factory name is compared, so an element the application made itself is accepted too.
     On a mismatch the element is left untouched. */
  if (g_strcmp0(GST_OBJECT_NAME(gst_element_get_factory(element)), self->element) != 0)
    return FALSE;
  g_object_set(element, self->property, self->number, NULL);
  return TRUE;
}

static void gst_zel_audio_device_class_init(GstZelAudioDeviceClass *klass) {
  GstDeviceClass *device_class = GST_DEVICE_CLASS(klass);

  device_class->create_element = gst_zel_audio_device_create_element;
  device_class->reconfigure_element = gst_zel_audio_device_reconfigure_element;
}

static void gst_zel_audio_device_init(GstZelAudioDevice *self) {
  (void)self;
}

/* Consumes the caller's reference to caps. The strings for name, class and path are copied, but
   element and property are kept as bare pointers. */
static GstDevice *new_device(const gchar *display_name, GstCaps *caps, const gchar *device_class,
                             const gchar *element, const gchar *property, gint number,
                             const gchar *path) {
  GstStructure *props =
      gst_structure_new("zelaudio-proplist", "device.path", G_TYPE_STRING, path, NULL);
  GstZelAudioDevice *device =
      g_object_new(GST_TYPE_ZEL_AUDIO_DEVICE, "display-name", display_name, "caps", caps,
                   "device-class", device_class, "properties", props, NULL);

  /* These are plain struct fields, not GObject properties, so they are filled in after
     construction. create_element depends on them, so set them before the device is handed out. */
  device->element = element;
  device->property = property;
  device->number = number;
  gst_structure_free(props);
  gst_caps_unref(caps);
  return GST_DEVICE(device);
}

static GList *capture_sources(void) {
  /* Zero limits leave rate, bit rate and channels open. The law is fixed to mu, so a G.711 source
     is listed as audio/x-mulaw. */
  const GstZelAudioCapsLimits any = {0, 0, 0, GST_ZEL_AUDIO_G711_LAW_MU};
  GList *devices = NULL;
  gint *sources = NULL;
  gint count, i;

  /* Sources exist where a daemon serves them. */
  if (!gst_zel_audio_daemon_answers()) return NULL;
  count = zel_audio_get_sources(&sources);
  for (i = 0; i < count; i++) {
    gchar *name = g_strdup_printf("Device audio source %d", sources[i]);

    /* Caps are built anew for each source because new_device drops the reference it gets. They
       describe the whole device, not this one source. */
    devices = g_list_append(
        devices, new_device(name, gst_zel_audio_all_codec_caps(&any), "Audio/Source", "zelaudiosrc",
                            "source", sources[i], gst_zel_audio_daemon_socket));
    g_free(name);
  }
  g_free(sources);
  return devices;
}

/* Built from the capability queries, so that the rates have one home. */
GstCaps *gst_zel_audio_playback_caps(void) {
  /* The channel enum counts from zero, so stereo plus 1 is the upper bound of 2. */
  GstStructure *s = gst_structure_new("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout",
                                      G_TYPE_STRING, "interleaved", "channels", GST_TYPE_INT_RANGE,
                                      1, (gint)ZEL_AUDIO_CHANNEL_STEREO + 1, NULL);
  GValue rates = G_VALUE_INIT;

  gst_zel_audio_raw_rates(&rates);
  /* The structure takes over the list's contents, so rates must not be unset afterwards. */
  gst_structure_take_value(s, "rate", &rates);
  return gst_caps_new_full(s, NULL);
}

gchar *gst_zel_audio_output_name(gint device) {
  return device < 0 ? g_strdup("default") : g_strdup_printf("plug:audiosink%d", device);
}

gboolean gst_zel_audio_output_opens(gint device, GError **error) {
  gint *rates = NULL;
  /* The trial open uses the first listed raw rate in mono. The count is checked first, so rates[0]
     is not read from an empty list. */
  const gint count = zel_audio_get_samplerates(&rates, ZEL_AUDIO_CODEC_RAW, error);
  ZELAudioOutput *output =
      count > 0 ? zel_audio_open_output_pcm_16(device, rates[0], ZEL_AUDIO_CHANNEL_MONO, error)
                : NULL;

  g_free(rates);
  if (output == NULL) return FALSE;
  /* A failure to close is ignored: the successful open already answers the question. */
  zel_audio_output_close_pcm_16(output, NULL);
  return TRUE;
}

gboolean gst_zel_audio_device_has_sinks(GError **error) {
  return gst_zel_audio_output_opens(0, error);
}

static GList *playback_sinks(void) {
  GList *devices = NULL;
  gint n;

  /* The first output that does not open ends the list. If 0 and 1 open but 2 does not, two sinks
     are listed and 3 is not tried. */
  for (n = 0; n < MAX_SINKS && gst_zel_audio_output_opens(n, NULL); n++) {
    gchar *name = g_strdup_printf("Device audio sink %d", n);
    gchar *path = gst_zel_audio_output_name(n);

    devices = g_list_append(devices, new_device(name, gst_zel_audio_playback_caps(), "Audio/Sink",
                                                "zelaudiosink", "device", n, path));
    g_free(name);
    g_free(path);
  }
  return devices;
}

G_DEFINE_TYPE_WITH_CODE(GstZelAudioDeviceProvider, gst_zel_audio_device_provider,
                        GST_TYPE_DEVICE_PROVIDER,
                        GST_DEBUG_CATEGORY_INIT(gst_zel_audio_device_debug, "zelaudiodevice", 0,
                                                "device audio provider"))
GST_DEVICE_PROVIDER_REGISTER_DEFINE(zelaudiodeviceprovider, "zelaudiodeviceprovider",
                                    GST_RANK_PRIMARY, GST_TYPE_ZEL_AUDIO_DEVICE_PROVIDER)

static GList *gst_zel_audio_device_provider_probe(GstDeviceProvider *provider) {
  (void)provider;
  /* Either list may be NULL; concatenation then yields the other, so sinks are still listed
     without a daemon. */
  return g_list_concat(capture_sources(), playback_sinks());
}

static void gst_zel_audio_device_provider_class_init(GstZelAudioDeviceProviderClass *klass) {
  GstDeviceProviderClass *provider_class = GST_DEVICE_PROVIDER_CLASS(klass);

  /* Only probe is implemented, without start or stop, so a listing is a snapshot and later changes
     are not announced. */
  provider_class->probe = gst_zel_audio_device_provider_probe;
  gst_device_provider_class_set_static_metadata(
      provider_class, "Device audio provider", "Source/Sink/Audio",
      "Lists the device's capture sources and audio sinks", "libzelaudio developers");
}

static void gst_zel_audio_device_provider_init(GstZelAudioDeviceProvider *provider) {
  (void)provider;
}
