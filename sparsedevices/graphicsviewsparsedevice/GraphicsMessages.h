// The graphics contract's records as the messages that carry them to clients: the replies of the graphics requests
// and the contract record of the graphics contract channel fill their fields from the same records the same way.
#pragma once

#include <cstdint>

#include "graphics.pb.h"
#include "sparsedevices/graphicsviewsparsedevice/GraphicsContract.h"

namespace graphics_messages {

// The frame's cameras: their count, the viewport and one entry per camera (at most two); a projection replaces
// any values already in the entry.
void FillVirtualCameras(const qv::graphics_contract_provider::GraphicsFrameInfo& frame,
                        qv::sd::VirtualCameraInfoArray* cameras);

// The whole-view extent, the count and the first `count` per-camera extents.
void FillClipExtents(const qv::graphics_contract_provider::GraphicsClipExtents& extents,
                     qv::sd::ClipExtentsInfoArray* message);

// A display's result code as the message enum; a value outside it (no display of this program gives one) is sent
// as 4 after an error record.
qv::sd::QVResult ToQVResult(int32_t result);

}  // namespace graphics_messages
