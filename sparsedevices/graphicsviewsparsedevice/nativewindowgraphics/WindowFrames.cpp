/*
 * Carries the newest published frame from the display to the window: the acquire comes first, and
 * the views it fills are read only when it succeeds.
 */
#include "sparsedevices/graphicsviewsparsedevice/nativewindowgraphics/WindowFrames.h"

#include "graphicshelpers/graphicshelper/ViewportsRender.h"

bool BlitLatestFrame(NativeWindowGraphics& graphics, qv::ViewportsRender& window) {
    NativeWindowGraphics::FrameView views[NativeWindowGraphics::kEyeCount];
    const bool acquired = graphics.AcquireLatestFrame(views);
    if (acquired) {
        for (const NativeWindowGraphics::FrameView& view : views) {
            window.BlitTexture(view.eyeIndex, *view.texture);
        }
        window.SetEyesSrgbEncoded(graphics.IsFrontFrameSrgbEncoded());
    }
    // Runs without a new frame too, so scale and orientation follow the display's current values.
    window.SetTexCoordScale(graphics.GetSurfaceScale());
    window.SetQuadTexCoords((graphics.GetClientFlags() & NativeWindowGraphics::kUprightClientFlag) != 0);
    return acquired;
}
