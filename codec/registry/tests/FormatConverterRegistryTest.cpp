// The converter registry: its keys, what each request yields (sRGB RGBA taken as RGBA, the context's API as the
// kind), and the requests it refuses with an error log.
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <typeinfo>

#include <gtest/gtest.h>

#include "codec/FormatConvertersCPU.h"
#include "codec/gl/GLFormatConverters.h"
#include "codec/registry/FormatConverterRegistry.h"
#include "codec/vulkan/VulkanFormatConverters.h"
#include "graphicsdriverinterface/testing/NullRenderDeviceContext.h"
#include "logging/testing/LogCapture.h"

namespace {

using namespace qv::codec;
using qvtest::NullRenderDeviceContext;

enum class Context { None, OpenGL, Vulkan };

std::shared_ptr<RenderDeviceContext> MakeContext(Context context) {
    switch (context) {
        case Context::OpenGL:
            return NullRenderDeviceContext::Make(RenderContextType::GL);
        case Context::Vulkan:
            return NullRenderDeviceContext::Make(RenderContextType::Vulkan);
        case Context::None:
            break;
    }
    return nullptr;
}

// The class a converter was made as: typeid of a plain reference, which has no side effect to evaluate.
const std::type_info& ClassOf(const FormatConverter& converter) {
    return typeid(converter);
}

const char* Name(Context context) {
    return context == Context::None ? "none" : context == Context::OpenGL ? "OpenGL" : "Vulkan";
}

TEST(FormatConverterRegistryTest, HoldsExactlyTheseKeys) {
    using Key = std::tuple<int, int, int, int>;  // from, to, useGPU, context kind
    const std::set<Key> expected = {
        {0, 6, 0, 0},  // RGBA to I420 on the CPU
        {6, 0, 0, 0},  // I420 to RGBA on the CPU
        {0, 6, 1, 0},  // OpenGL: RGBA to I420
        {6, 0, 1, 0},  // OpenGL: I420 to RGBA
        {7, 0, 1, 0},  // OpenGL: NV12 to RGBA
        {0, 7, 1, 0},  // OpenGL: RGBA to NV12
        {3, 7, 1, 0},  // OpenGL: DEPTH to NV12
        {3, 6, 1, 0},  // OpenGL: DEPTH to I420
        {0, 6, 1, 1},  // Vulkan: RGBA to I420
        {6, 0, 1, 1},  // Vulkan: I420 to RGBA
        {7, 0, 1, 1},  // Vulkan: NV12 to RGBA
        {0, 7, 1, 1},  // Vulkan: RGBA to NV12
        {3, 7, 1, 1},  // Vulkan: DEPTH to NV12
        {3, 6, 1, 1},  // Vulkan: DEPTH to I420
    };
    std::set<Key> keys;
    for (const auto& [key, factory] : GetFormatConverterFactories()) {
        keys.emplace(int(key.from), int(key.to), key.useGPU, int(key.contextKind));
        EXPECT_TRUE(factory);
    }
    EXPECT_EQ(keys, expected);
}

TEST(FormatConverterRegistryTest, KeyHashPacksOneByteEach) {
    const FormatConverterKeyHash hash;
    EXPECT_EQ(hash({TextureFormat::RGBA8, TextureFormat::I420, 1, RenderContextType::Vulkan}), 0x00060101u);
    EXPECT_EQ(hash({TextureFormat::Depth32F, TextureFormat::NV12, 0, RenderContextType::GL}), 0x03070000u);
    EXPECT_EQ(hash({TextureFormat::I420, TextureFormat::RGBA8, 0, RenderContextType::GL}), 0x06000000u);
}

TEST(FormatConverterRegistryTest, RequestsAndWhatTheyYield) {
    struct Row {
        int32_t from;
        int32_t to;
        int32_t useGPU;
        Context context;
        const std::type_info* yields;  // null: refused, with the formats after sRGB is taken as RGBA
        int32_t loggedFrom;
        int32_t loggedTo;
    };
    const std::type_info* rgbaToI420 = &typeid(FormatConverterRGBAToI420CPU);
    const std::type_info* i420ToRgba = &typeid(FormatConverterI420ToRGBACPU);
    const Row rows[] = {
        // The CPU entries, with an OpenGL context or none; sRGB RGBA converts as RGBA.
        {0, 6, 0, Context::None, rgbaToI420, 0, 0},
        {0, 6, 0, Context::OpenGL, rgbaToI420, 0, 0},
        {5, 6, 0, Context::None, rgbaToI420, 0, 0},
        {6, 0, 0, Context::None, i420ToRgba, 0, 0},
        {6, 5, 0, Context::OpenGL, i420ToRgba, 0, 0},
        // The OpenGL entries, for an OpenGL context or none.
        {0, 6, 1, Context::OpenGL, &typeid(FormatConverterRGBAToI420GPU), 0, 0},
        {5, 6, 1, Context::OpenGL, &typeid(FormatConverterRGBAToI420GPU), 0, 0},
        {6, 0, 1, Context::None, &typeid(FormatConverterI420ToRGBAGPU), 0, 0},
        {6, 5, 1, Context::OpenGL, &typeid(FormatConverterI420ToRGBAGPU), 0, 0},
        {7, 0, 1, Context::OpenGL, &typeid(FormatConverterNV12ToRGBAGPU), 0, 0},
        {0, 7, 1, Context::OpenGL, &typeid(FormatConverterRGBAToNV12GPU), 0, 0},
        {5, 7, 1, Context::OpenGL, &typeid(FormatConverterRGBAToNV12GPU), 0, 0},
        {3, 7, 1, Context::OpenGL, &typeid(FormatConverterDEPTHToNV12GPU), 0, 0},
        {3, 6, 1, Context::OpenGL, &typeid(FormatConverterDEPTHToI420GPU), 0, 0},
        // The Vulkan entries, for a Vulkan context.
        {0, 6, 1, Context::Vulkan, &typeid(FormatConverterRGBAToI420GPUVulkan), 0, 0},
        {5, 6, 1, Context::Vulkan, &typeid(FormatConverterRGBAToI420GPUVulkan), 0, 0},
        {6, 0, 1, Context::Vulkan, &typeid(FormatConverterI420ToRGBAGPUVulkan), 0, 0},
        {6, 5, 1, Context::Vulkan, &typeid(FormatConverterI420ToRGBAGPUVulkan), 0, 0},
        {7, 0, 1, Context::Vulkan, &typeid(FormatConverterNV12ToRGBAGPUVulkan), 0, 0},
        {0, 7, 1, Context::Vulkan, &typeid(FormatConverterRGBAToNV12GPUVulkan), 0, 0},
        {3, 7, 1, Context::Vulkan, &typeid(FormatConverterDEPTHToNV12GPUVulkan), 0, 0},
        {3, 6, 1, Context::Vulkan, &typeid(FormatConverterDEPTHToI420GPUVulkan), 0, 0},
        // The CPU entries carry the OpenGL kind: none for a Vulkan context.
        {0, 6, 0, Context::Vulkan, nullptr, 0, 6},
        {6, 0, 0, Context::Vulkan, nullptr, 6, 0},
        // No converter: BGRA, NV12 to I420, NV12 or depth on the CPU, same format in and out.
        {4, 6, 0, Context::None, nullptr, 4, 6},
        {4, 6, 1, Context::OpenGL, nullptr, 4, 6},
        {4, 6, 1, Context::Vulkan, nullptr, 4, 6},
        {7, 6, 1, Context::OpenGL, nullptr, 7, 6},
        {7, 6, 1, Context::Vulkan, nullptr, 7, 6},
        {7, 6, 0, Context::None, nullptr, 7, 6},
        {0, 7, 0, Context::None, nullptr, 0, 7},
        {3, 6, 0, Context::None, nullptr, 3, 6},
        {5, 5, 0, Context::None, nullptr, 0, 0},
        {8, 0, 1, Context::OpenGL, nullptr, 8, 0},
        {0, 6, 2, Context::None, nullptr, 0, 6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.from << " to " << row.to << ", useGPU " << row.useGPU << ", context "
                                        << Name(row.context));
        qvtest::LogCapture log;
        const FormatConverterRequest request{MakeContext(row.context), static_cast<TextureFormat>(row.from),
                                             static_cast<TextureFormat>(row.to), row.useGPU};
        const std::unique_ptr<FormatConverter> converter = CreateFormatConverter(request);
        if (row.yields) {
            ASSERT_NE(converter, nullptr);
            EXPECT_EQ(ClassOf(*converter), *row.yields);
            EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0) << log.Dump();
        } else {
            EXPECT_EQ(converter, nullptr);
            const std::string message = "Unsupported format converting from " + std::to_string(row.loggedFrom) +
                                        " to " + std::to_string(row.loggedTo);
            EXPECT_EQ(log.Count(kLogLevelError, message), 1) << log.Dump();
        }
    }
}

// A Vulkan entry's factory handed another kind than Vulkan makes the OpenGL converter of the same conversion.
TEST(FormatConverterRegistryTest, VulkanFactoriesMakeTheOpenGLConverterForAnotherKind) {
    struct Row {
        TextureFormat from;
        TextureFormat to;
        const std::type_info* vulkan;
        const std::type_info* openGL;
    };
    const Row rows[] = {
        {TextureFormat::RGBA8, TextureFormat::I420, &typeid(FormatConverterRGBAToI420GPUVulkan),
         &typeid(FormatConverterRGBAToI420GPU)},
        {TextureFormat::I420, TextureFormat::RGBA8, &typeid(FormatConverterI420ToRGBAGPUVulkan),
         &typeid(FormatConverterI420ToRGBAGPU)},
        {TextureFormat::NV12, TextureFormat::RGBA8, &typeid(FormatConverterNV12ToRGBAGPUVulkan),
         &typeid(FormatConverterNV12ToRGBAGPU)},
        {TextureFormat::RGBA8, TextureFormat::NV12, &typeid(FormatConverterRGBAToNV12GPUVulkan),
         &typeid(FormatConverterRGBAToNV12GPU)},
        {TextureFormat::Depth32F, TextureFormat::NV12, &typeid(FormatConverterDEPTHToNV12GPUVulkan),
         &typeid(FormatConverterDEPTHToNV12GPU)},
        {TextureFormat::Depth32F, TextureFormat::I420, &typeid(FormatConverterDEPTHToI420GPUVulkan),
         &typeid(FormatConverterDEPTHToI420GPU)},
    };
    for (const Row& row : rows) {
        const auto& factory =
            GetFormatConverterFactories().at(FormatConverterKey{row.from, row.to, 1, RenderContextType::Vulkan});
        const auto context = MakeContext(Context::Vulkan);
        const std::unique_ptr<FormatConverter> vulkan = factory(context, RenderContextType::Vulkan);
        const std::unique_ptr<FormatConverter> openGL = factory(context, RenderContextType::GL);
        ASSERT_TRUE(vulkan && openGL);
        EXPECT_EQ(ClassOf(*vulkan), *row.vulkan);
        EXPECT_EQ(ClassOf(*openGL), *row.openGL);
    }
}

// Each request makes a new converter that the caller owns.
TEST(FormatConverterRegistryTest, EveryRequestMakesAConverterOfItsOwn) {
    const FormatConverterRequest request{nullptr, TextureFormat::RGBA8, TextureFormat::I420, 0};
    const std::unique_ptr<FormatConverter> first = CreateFormatConverter(request);
    const std::unique_ptr<FormatConverter> second = CreateFormatConverter(request);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first.get(), second.get());
}

}  // namespace
