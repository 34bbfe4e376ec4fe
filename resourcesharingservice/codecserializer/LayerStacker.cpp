/*
 * Turns a shared surface into a single-layer picture on the GPU. The first source fixes the shape
 * and later ones are compared with it; a one-layer source is then passed through, while a deeper
 * one is copied layer by layer into one surface kept from frame to frame. The next call overwrites
 * that surface, so a returned picture must be used up before it.
 */
#include "resourcesharingservice/codecserializer/LayerStacker.h"

#include "graphicsdriverinterface/include/TextureFormat.h"
#include "logging/Logger.h"

namespace qv::graphics::ResourceSharingService {

LayerStacker::LayerStacker(std::shared_ptr<di::RenderDeviceContext> context) : context_(std::move(context)) {}

LayerStacker::~LayerStacker() {
    Release();
}

void LayerStacker::Release() {
    if (stacked_) {
        (void)stacked_->Release();
        stacked_.reset();
    }
    released_ = true;
}

std::shared_ptr<di::SurfaceResource> LayerStacker::Stack(const std::shared_ptr<di::SurfaceResource>& source) {
    if (!source) {
        QV_LOG_ERROR("Resource has no surface to serialize");
        return nullptr;
    }
    if (released_ || !context_) {
        QV_LOG_ERROR("The codec serializer was released");
        return nullptr;
    }
    const SurfaceShape shape{source->GetWidth(), source->GetHeight(), source->GetLayers(), source->GetFormat()};
    // The shape is fixed before the stacking surface exists, so it holds even when making that
    // surface fails; the next call then tries to make it again.
    if (!shape_) {
        shape_ = shape;
    } else if (!shape_->Matches(*source)) {
        QV_LOG_ERROR(
            "Surface of %u x %u with %u layers in format %s refused: the codec serializer was made for %u x %u "
            "with %u layers in format %s",
            shape.width, shape.height, shape.layers, di::TextureFormatName(shape.format), shape_->width, shape_->height,
            shape_->layers, di::TextureFormatName(shape_->format));
        return nullptr;
    }
    if (shape.layers == 1) {
        return source;
    }
    if (!stacked_) {
        stacked_ = context_->CreateSurfaceResource(shape.width, shape.height * shape.layers, shape.format, 1);
        if (!stacked_) {
            QV_LOG_ERROR("Failed to create a %u x %u surface to stack %u layers into", shape.width,
                         shape.height * shape.layers, shape.layers);
            return nullptr;
        }
    }
    for (uint32_t layer = 0; layer < shape.layers; ++layer) {
        // Layer n starts at row n x height: with layers 16 high, layer 1 fills rows 16 to 31.
        if (!stacked_->CopyFrom(source, 0, 0, layer, 0, layer * shape.height, 0, shape.width, shape.height, 1)) {
            QV_LOG_ERROR("Failed to copy layer %u into the stacked picture", layer);
            return nullptr;
        }
    }
    return stacked_;
}

}  // namespace qv::graphics::ResourceSharingService
