// The window's part of the road of a frame, on the window's thread: each pass of the main loop takes the newest frame
// the graphics view device published and shows it.
#pragma once

#include "sparsedevices/graphicsviewsparsedevice/nativewindowgraphics/NativeWindowGraphics.h"

namespace qv {
class ViewportsRender;
}

// When a new frame was published: copies each eye's texture into the window's eye of the same index and tells the
// window whether those texels are sRGB-encoded (true). In every
// case: the quads show the part of the eye textures that the frame's surface scale covers, upright when the client's
// flags say its images are. The caller then polls and renders the window.
bool BlitLatestFrame(NativeWindowGraphics& graphics, qv::ViewportsRender& window);
