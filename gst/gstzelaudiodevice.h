/* The device provider: the device's capture sources, where its media daemon
 * answers, and its audio sinks, for gst-device-monitor-1.0 and
 * applications that list devices. */
#ifndef __GST_ZEL_AUDIO_DEVICE_H__
#define __GST_ZEL_AUDIO_DEVICE_H__

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_ZEL_AUDIO_DEVICE_PROVIDER (gst_zel_audio_device_provider_get_type())
G_DECLARE_FINAL_TYPE(GstZelAudioDeviceProvider, gst_zel_audio_device_provider, GST,
                     ZEL_AUDIO_DEVICE_PROVIDER, GstDeviceProvider)

#define GST_TYPE_ZEL_AUDIO_DEVICE (gst_zel_audio_device_get_type())
G_DECLARE_FINAL_TYPE(GstZelAudioDevice, gst_zel_audio_device, GST, ZEL_AUDIO_DEVICE, GstDevice)

GST_DEVICE_PROVIDER_REGISTER_DECLARE(zelaudiodeviceprovider)

/* What playback takes: S16LE at the raw codec's rates, mono or stereo. */
GstCaps *gst_zel_audio_playback_caps(void);

/* The device's audio sinks are "plug:audiosink0" and on, while they open.
 * The ALSA name of output `device` (-1: "default"), to free with g_free. */
gchar *gst_zel_audio_output_name(gint device);

/* Opens output `device` once and closes it again: TRUE where it is there,
 * otherwise FALSE with the library's error. */
gboolean gst_zel_audio_output_opens(gint device, GError **error);

/* Whether the device has an audio sink at all (sink 0 opens); where it has
 * none, ALSA's "default" is some other machine's sound, not the device's. */
gboolean gst_zel_audio_device_has_sinks(GError **error);

G_END_DECLS

#endif /* __GST_ZEL_AUDIO_DEVICE_H__ */
