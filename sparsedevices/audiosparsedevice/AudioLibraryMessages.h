// PortAudio's host libraries (ALSA, JACK) write their own messages to standard error while PortAudio looks for
// output devices: on a machine without a sound card about a hundred lines at every start, none of which the user
// can act on. Routed here into the logger at verbose level (-V4 shows them).
#pragma once

// Installs the routing once per process; later calls do nothing. Call it before PortAudio starts.
void RouteAudioLibraryMessages();
