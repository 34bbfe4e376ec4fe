// Picks and makes a format converter by source and target format, a GPU flag and the API of the render context,
// from one process-wide table of factories that never changes once made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "codec/FormatConverter.h"

namespace qv::codec {

using graphics::DriverInterface::RenderContextType;
using graphics::DriverInterface::RenderDeviceContext;

struct FormatConverterRequest {
    std::shared_ptr<RenderDeviceContext> context;  // may be empty
    TextureFormat from = TextureFormat::RGBA8;
    TextureFormat to = TextureFormat::RGBA8;
    int32_t useGPU = 0;  // 1 asks for a GPU converter, 0 for a CPU converter
};

struct FormatConverterKey {
    TextureFormat from = TextureFormat::RGBA8;
    TextureFormat to = TextureFormat::RGBA8;
    int32_t useGPU = 0;
    RenderContextType contextKind = RenderContextType::GL;
    bool operator==(const FormatConverterKey&) const = default;
};

// One byte each: from in bits 24 to 31, to in 16 to 23, useGPU in 8 to 15, the context kind in 0 to 7.
struct FormatConverterKeyHash {
    size_t operator()(const FormatConverterKey& key) const;
};

// Makes a converter for the context and its kind; the caller owns it.
using FormatConverterFactory =
    std::function<std::unique_ptr<FormatConverter>(std::shared_ptr<RenderDeviceContext>, RenderContextType)>;

using FormatConverterFactories = std::unordered_map<FormatConverterKey, FormatConverterFactory, FormatConverterKeyHash>;

// The table, made on first use and read-only from then on, so that any thread may read it.
const FormatConverterFactories& GetFormatConverterFactories();

// The context kind is Vulkan when the request's context is a Vulkan context, else OpenGL (also without a context);
// sRGB RGBA (5) converts as RGBA (0). Without a table entry for the request: an error log and an empty result.
std::unique_ptr<FormatConverter> CreateFormatConverter(const FormatConverterRequest& request);

}  // namespace qv::codec
