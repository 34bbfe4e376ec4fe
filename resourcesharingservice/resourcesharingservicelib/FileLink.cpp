/*
 * Writes package images to disk with stb_image_write, whose input is tightly packed RGBA. Send
 * checks each entry's format and size before its pixels are touched, and swaps channels in a
 * scratch buffer when they come as BGRA. That buffer is the link's only state and is shared by all
 * calls, so Send is not meant to run on two threads at once.
 */
#include "resourcesharingservice/resourcesharingservicelib/FileLink.h"

#include <stb_image_write.h>

#include "logging/Logger.h"

namespace qv::graphics::ResourceSharingService {

namespace {

constexpr uint64_t kBytesPerPixel = 4;

}  // namespace

const std::string& FileLink::GetName() const {
    static const std::string name = "file";
    return name;
}

bool FileLink::Send(const std::string& target, const Package* entries) {
    if (target.empty()) {
        return true;
    }
    for (const SerializedResource& entry : *entries) {
        const qv::rss::SurfaceInformation& info = entry.description.surface_info();
        // Compared and logged as a plain number, so that a value outside the known formats can be
        // reported too.
        const int format = static_cast<int>(info.format());
        if (format != qv::rss::SurfaceResourceFormat_RGBA8 && format != qv::rss::SurfaceResourceFormat_BGRA8 &&
            format != qv::rss::SurfaceResourceFormat_RGBA8SRGB) {
            QV_LOG_ERROR("Unsupported format %d", format);
            return false;
        }
        // The writer reads width x height pixels: a payload that holds fewer is refused.
        if (info.width() <= 0 || info.height() <= 0 || entry.data == nullptr ||
            entry.size / kBytesPerPixel / static_cast<uint64_t>(info.width()) < static_cast<uint64_t>(info.height())) {
            QV_LOG_ERROR("Payload of %llu bytes does not hold a %d x %d image",
                         static_cast<unsigned long long>(entry.size), info.width(), info.height());
            return false;
        }
        // The check above keeps this product times 4 within the payload. A 100 x 50 image needs
        // 20000 bytes; with 19999, the divisions by 4 and by 100 give 49 rows, fewer than 50, and
        // it is refused.
        const uint64_t pixels = static_cast<uint64_t>(info.width()) * static_cast<uint64_t>(info.height());
        const uint8_t* source = entry.data;
        if (format == qv::rss::SurfaceResourceFormat_BGRA8) {
            if (conversion_.size() < entry.size) {
                conversion_.resize(entry.size);
            }
            // Swaps the first and third byte of each pixel: 10 20 30 255 becomes 30 20 10 255. The
            // payload itself is read-only, hence the separate buffer.
            for (uint64_t i = 0; i < pixels * kBytesPerPixel; i += kBytesPerPixel) {
                conversion_[i] = entry.data[i + 2];
                conversion_[i + 1] = entry.data[i + 1];
                conversion_[i + 2] = entry.data[i];
                conversion_[i + 3] = entry.data[i + 3];
            }
            source = conversion_.data();
        }
        stbi_write_tga(target.c_str(), info.width(), info.height(), static_cast<int>(kBytesPerPixel), source);
    }
    return true;
}

bool FileLink::Receive(const std::string& /*source*/, Package* /*entries*/) {
    QV_LOG_ERROR("No implementation");
    return false;
}

}  // namespace qv::graphics::ResourceSharingService
