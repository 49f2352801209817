/* Where the device's media daemon listens: one home for the tools (C++)
 * and the GStreamer plugin (C). The library keeps its own, behind its
 * interface. */
#ifndef ZELAUDIO_TOOLS_DAEMON_SOCKET_H
#define ZELAUDIO_TOOLS_DAEMON_SOCKET_H

#define ZELAUDIO_DAEMON_SOCKET_DIR "/var/run/kestrel"
#define ZELAUDIO_DAEMON_SOCKET_PATH ZELAUDIO_DAEMON_SOCKET_DIR "/mdpsock"

#endif
