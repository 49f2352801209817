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

G_END_DECLS

#endif /* __GST_ZEL_AUDIO_DEVICE_H__ */
