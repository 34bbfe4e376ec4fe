/*
 * Wraps another frame source and hands its ready surfaces on unchanged, reading the 8-bit RGBA
 * ones back on the way to compare the tag in their texels, layer by layer, with the contract id.
 * GetReadySurfaces chooses what to read, Check reads it and keeps the counts, and Shutdown logs
 * the totals. The download task and the last surface live on between calls, so Shutdown drops them
 * before it shuts the wrapped source down.
 */
#include "sparsedevices/mockqvxsparsedevice/tests/CheckedFrameSource.h"

#include "logging/Logger.h"
#include "tools/clientlite/FramePattern.h"

namespace qvtest {

namespace di = qv::graphics::DriverInterface;

std::vector<ContractFrameSource::ReadySurface> CheckedFrameSource::GetReadySurfaces() {
    std::vector<ReadySurface> surfaces = source_->GetReadySurfaces();
    for (const ReadySurface& ready : surfaces) {
        const di::TextureFormat format = ready.surface->GetFormat();
        if (!ready.context.has_contract_info() ||
            (format != di::TextureFormat::RGBA8 && format != di::TextureFormat::SRGBA8)) {
            continue;
        }
        const uint64_t contractId = ready.context.contract_info().contract_id();
        // Only a rising id is checked, so a surface handed out again under its old id is not
        // counted twice: ids 4, 4, 5 give two checks.
        if (contractId > lastChecked_) {
            lastChecked_ = contractId;
            Check(contractId, ready.surface);
        }
    }
    return surfaces;
}

void CheckedFrameSource::Check(uint64_t contractId, const std::shared_ptr<di::SurfaceResource>& surface) {
    ++frames_;
    const uint32_t width = surface->GetWidth();
    const uint32_t height = surface->GetHeight();
    const uint32_t layers = surface->GetLayers();
    // Compared with the previous surface only: the run A, A, B, A counts three.
    if (surface != lastSurface_) {
        lastSurface_ = surface;
        ++surfaces_;
    }
    const std::string shape = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(layers);
    if (shape != lastShape_) {
        lastShape_ = shape;
        shapes_ += " " + shape;
    }
    if (!download_)
        download_ = context_->CreateTextureDownloadTask();
    const size_t layerBytes = size_t{width} * height * 4;
    texels_.resize(layerBytes * layers);
    // The same surface the device copies next, read in the device's context.
    bool stale = !download_->Download(surface, texels_.data(), di::TextureFormat::RGBA8);
    // A failed download is already stale and skips the loop; otherwise the first bad layer ends
    // it, so a frame adds at most one to stale_.
    for (uint32_t layer = 0; !stale && layer < layers; ++layer) {
        const auto tag = clientlite::ReadEyeTag(texels_.data() + layer * layerBytes, width, height, size_t{width} * 4);
        if (!tag || tag->eye != layer || tag->id != static_cast<uint32_t>(contractId)) {
            stale = true;
            const std::string shown =
                tag ? "eye " + std::to_string(tag->eye) + " id " + std::to_string(tag->id) : std::string("no tag");
            QV_LOG_ERROR("Frame check: contract %llu layer %u shows %s", static_cast<unsigned long long>(contractId),
                         layer, shown.c_str());
        }
    }
    stale_ += stale ? 1 : 0;
}

void CheckedFrameSource::Shutdown() {
    if (download_)
        (void)download_->Release();
    download_.reset();
    lastSurface_.reset();
    QV_LOG_INFO("Frame check: %llu frames, %llu stale, %llu surfaces, shapes%s",
                static_cast<unsigned long long>(frames_), static_cast<unsigned long long>(stale_),
                static_cast<unsigned long long>(surfaces_), shapes_.c_str());
    source_->Shutdown();
}

}  // namespace qvtest
