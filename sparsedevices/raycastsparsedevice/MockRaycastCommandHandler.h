// The raycast handler of this system: every query hits at its start plus its direction, and the hit counts as
// found (state 0) only for a ray that starts exactly at (1, 2, 3), otherwise as missed (state 2). Each query gets
// the next handle of this handler (1 for the first), which therefore starts again with every device start.
#pragma once

#include <cstdint>

#include "sparsedevices/raycastsparsedevice/RaycastCommandHandler.h"

class MockRaycastCommandHandler : public RaycastCommandHandler {
public:
    MockRaycastCommandHandler() = default;
    ~MockRaycastCommandHandler() override = default;

    // Replies with result 0 and the query's handle, after handing the made-up result to the device.
    bool OnQVRaycastRequest(const AMessage& request) override;

private:
    uint64_t queryCounter_ = 0;
};
