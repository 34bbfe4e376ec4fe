// The one picture the codec encodes from a shared surface: the surface itself when it has one layer, else its layers
// copied one below the other (layer 0 on top) into a single-layer surface that the stacker owns.
//
// The first surface fixes the shape (size, layer count, format) that the encoder, the converter and the stacking
// surface were made for; a surface of another shape is refused, so that nothing is ever stacked into a surface the
// stacker did not make or converted at a size it was not made for.
#pragma once

#include <memory>
#include <optional>

#include "resourcesharingservice/resourcesharingservicelib/SerializationResults.h"

namespace qv::graphics::ResourceSharingService {

class LayerStacker {
public:
    // Surfaces are made and copied on the context, which must be current on the calling thread.
    explicit LayerStacker(std::shared_ptr<di::RenderDeviceContext> context);
    // Releases the stacking surface when Release was not called (on the context's thread).
    ~LayerStacker();
    LayerStacker(const LayerStacker&) = delete;
    LayerStacker& operator=(const LayerStacker&) = delete;

    // The single-layer picture of the source with this frame's layers in it: the source itself or the stacking
    // surface (source width x source height times its layer count). Empty, after an error record, when there is no
    // source, its shape is not the first source's, the stacker was released, or the stacking surface cannot be made
    // or filled.
    std::shared_ptr<di::SurfaceResource> Stack(const std::shared_ptr<di::SurfaceResource>& source);

    // Frees the stacking surface; Stack fails from then on. Again does nothing.
    void Release();

private:
    std::shared_ptr<di::RenderDeviceContext> context_;
    std::optional<SurfaceShape> shape_;             // of the first source
    std::shared_ptr<di::SurfaceResource> stacked_;  // made here, for sources of more than one layer
    bool released_ = false;
};

}  // namespace qv::graphics::ResourceSharingService
