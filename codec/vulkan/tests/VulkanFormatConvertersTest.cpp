// The six Vulkan converters: known colours (white, black, mid-grey; depth 1, 0 and one half) give the values the
// codec's arithmetic defines; random pictures agree with a double-precision reference of that arithmetic within one
// step of 8 bits (two where a sample falls between texels); layouts, caches and refusals.
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/testing/PlaneChecks.h"
#include "codec/vulkan/VulkanFormatConverters.h"
#include "codec/vulkan/tests/VulkanConverterFixture.h"
#include "graphicshelpers/vkruntimeloader/testing/EntryPointStubs.h"
#include "logging/testing/LogCapture.h"

namespace {

using namespace qv::codec;
using namespace qvtest;
using qv::graphics::DriverInterface::RenderDeviceContext;
using qvtest::ScopedEntryPoint;

using Bytes = std::vector<uint8_t>;
using MakeConverter = std::function<std::unique_ptr<FormatConverter>(const std::shared_ptr<RenderDeviceContext>&)>;

template <typename Converter>
MakeConverter Maker() {
    return [](const std::shared_ptr<RenderDeviceContext>& context) { return std::make_unique<Converter>(context); };
}

class VulkanConverters : public qvtest::VulkanConverterFixture {
protected:
    // A device picture over surfaces of this context.
    struct Picture {
        ImageBuffer image;
        std::vector<Surface> planes;
    };

    Picture Describe(TextureFormat format, std::vector<Surface> planes) {
        Picture picture{ImageBuffer{}, std::move(planes)};
        ImagePlanes surfaces;
        for (size_t i = 0; i < picture.planes.size(); ++i) {
            surfaces[i] = picture.planes[i];
        }
        InitImageBufferWithDeviceSurface(picture.image, format, surfaces);
        return picture;
    }

    // A packed picture (RGBA, sRGB RGBA or depth) with the texels, or cleared when there are none.
    Picture Packed(uint32_t width, uint32_t height, TextureFormat format, const void* texels = nullptr) {
        return Describe(format, {texels ? Upload(width, height, format, texels) : Make(width, height, format)});
    }

    // An I420 (three planes) or NV12 (two) picture with the planes' bytes, or empty planes when none are given.
    Picture Planar(uint32_t width, uint32_t height, TextureFormat format, const std::vector<Bytes>& bytes = {}) {
        const bool nv12 = format == TextureFormat::NV12;
        std::vector<Surface> planes;
        const TextureFormat formats[3] = {TextureFormat::R8, nv12 ? TextureFormat::RG8 : TextureFormat::R8,
                                          TextureFormat::R8};
        for (size_t i = 0; i < (nv12 ? 2u : 3u); ++i) {
            const uint32_t w = i == 0 ? width : width / 2;
            const uint32_t h = i == 0 ? height : height / 2;
            planes.push_back(bytes.empty() ? Make(w, h, formats[i]) : Upload(w, h, formats[i], bytes[i].data()));
        }
        return Describe(format, planes);
    }

    // Submits the recorded conversion and reads every plane back (the stored bytes; encoded ones for sRGB RGBA).
    std::vector<BytePlane> Read(const Picture& picture) {
        std::vector<BytePlane> planes;
        for (const Surface& plane : picture.planes) {
            Bytes bytes = Download(plane);
            const uint32_t texels = plane->GetWidth() * plane->GetHeight();
            planes.push_back(BytePlane{plane->GetWidth(), plane->GetHeight(),
                                       static_cast<uint32_t>(bytes.size() / texels), std::move(bytes)});
        }
        return planes;
    }

    // Releases the surface, then makes surfaces until one gets its image's handle (the others stay alive meanwhile,
    // so each try gets a new handle); null when none does within a few tries.
    Surface ReleaseAndRemake(const Surface& surface, const std::function<Surface()>& make) {
        const uint64_t handle = surface->GetNativeHandle();
        (void)surface->Release();
        std::vector<Surface> others;
        for (int attempt = 0; attempt < 64; ++attempt) {
            Surface made = make();
            if (!made || made->GetNativeHandle() == handle) {
                return made;
            }
            others.push_back(std::move(made));
        }
        return nullptr;
    }

    std::vector<BytePlane> Convert(const MakeConverter& make, const Picture& source, Picture& target) {
        auto converter = make(context_);
        EXPECT_TRUE(converter->Convert(source.image, target.image));
        std::vector<BytePlane> planes = Read(target);
        converter->Release();
        return planes;
    }
};

constexpr uint32_t kWidth = 8;
constexpr uint32_t kHeight = 6;
constexpr size_t kPixels = kWidth * kHeight;
constexpr size_t kChroma = kPixels / 4;

// Known colours to I420 and NV12. White and black give Y 255 and 0 with neutral chroma (128); mid-grey (128) is
// taken as linear and sRGB-encoded first (Y 188), unless the source is sRGB, whose sampler decodes it (Y 128).
struct ColourCase {
    const char* name;
    TextureFormat sourceFormat;
    uint8_t grey;
    int y;
};
// Stable test names: the case's name, not its bytes.
void PrintTo(const ColourCase& c, std::ostream* out) {
    *out << c.name;
}

class ColourToYuv : public VulkanConverters, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(ColourToYuv, KnownValues) {
    const ColourCase& c = GetParam();
    const Bytes rgba = UniformPlane(kWidth, kHeight, {c.grey, c.grey, c.grey, 255}).bytes;
    const Picture source = Packed(kWidth, kHeight, c.sourceFormat, rgba.data());

    Picture i420 = Planar(kWidth, kHeight, TextureFormat::I420);
    const std::vector<BytePlane> planes = Convert(Maker<FormatConverterRGBAToI420GPUVulkan>(), source, i420);
    EXPECT_TRUE(PlaneIs(planes[0], {c.y}, 1)) << "Y";
    EXPECT_TRUE(PlaneIs(planes[1], {128}, 0)) << "U";
    EXPECT_TRUE(PlaneIs(planes[2], {128}, 0)) << "V";

    Picture nv12 = Planar(kWidth, kHeight, TextureFormat::NV12);
    const std::vector<BytePlane> nv12Planes = Convert(Maker<FormatConverterRGBAToNV12GPUVulkan>(), source, nv12);
    EXPECT_TRUE(PlaneIs(nv12Planes[0], {c.y}, 1)) << "NV12 Y";
    EXPECT_TRUE(PlaneIs(nv12Planes[1], {128, 128}, 0)) << "NV12 UV";
}

INSTANTIATE_TEST_SUITE_P(Colours, ColourToYuv,
                         ::testing::Values(ColourCase{"White", TextureFormat::RGBA8, 255, 255},
                                           ColourCase{"Black", TextureFormat::RGBA8, 0, 0},
                                           ColourCase{"MidGrey", TextureFormat::RGBA8, 128, 188},
                                           ColourCase{"SrgbWhite", TextureFormat::SRGBA8, 255, 255},
                                           ColourCase{"SrgbMidGrey", TextureFormat::SRGBA8, 128, 128}),
                         [](const auto& info) { return std::string(info.param.name); });

// Depth packs into (middle, high, low) bytes: 1.0 is (255, 255, 255), white; 0.5 is 0x7FFFFF, (255, 127, 255).
struct DepthCase {
    const char* name;
    float depth;
    int y, u, v;
};
void PrintTo(const DepthCase& c, std::ostream* out) {
    *out << c.name;
}

class DepthToYuv : public VulkanConverters, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(DepthToYuv, KnownValues) {
    const DepthCase& c = GetParam();
    const std::vector<float> depth(kPixels, c.depth);
    const Picture source = Packed(kWidth, kHeight, TextureFormat::Depth32F, depth.data());

    Picture i420 = Planar(kWidth, kHeight, TextureFormat::I420);
    const std::vector<BytePlane> planes = Convert(Maker<FormatConverterDEPTHToI420GPUVulkan>(), source, i420);
    EXPECT_TRUE(PlaneIs(planes[0], {c.y}, 1)) << "Y";
    EXPECT_TRUE(PlaneIs(planes[1], {c.u}, 1)) << "U";
    // The V plane receives V, not U.
    EXPECT_TRUE(PlaneIs(planes[2], {c.v}, 1)) << "V";

    Picture nv12 = Planar(kWidth, kHeight, TextureFormat::NV12);
    const std::vector<BytePlane> nv12Planes = Convert(Maker<FormatConverterDEPTHToNV12GPUVulkan>(), source, nv12);
    EXPECT_TRUE(PlaneIs(nv12Planes[0], {c.y}, 1)) << "NV12 Y";
    EXPECT_TRUE(PlaneIs(nv12Planes[1], {c.u, c.v}, 1)) << "NV12 UV";
}

INSTANTIATE_TEST_SUITE_P(Depths, DepthToYuv,
                         ::testing::Values(DepthCase{"Far", 1.0f, 255, 128, 128}, DepthCase{"Near", 0.0f, 0, 128, 128},
                                           DepthCase{"Half", 0.5f, 163, 171, 199}),
                         [](const auto& info) { return std::string(info.param.name); });

// Planar YUV to RGBA: the shader's colour is linear (S2L of the BT.709 inverse), stored as it is in an RGBA target
// and encoded again by an sRGB target. y = u = v = 128 is about one half: S2L(0.5) = 0.214, 55 in 8 bits (128 when
// encoded). 8-bit chroma of 128 is 0.502, a hair off neutral, hence 254 for green in white.
struct YuvCase {
    const char* name;
    uint8_t y;
    TextureFormat targetFormat;
    std::vector<int> rgba;
};
void PrintTo(const YuvCase& c, std::ostream* out) {
    *out << c.name;
}

class YuvToRgba : public VulkanConverters, public ::testing::WithParamInterface<YuvCase> {};

TEST_P(YuvToRgba, KnownValues) {
    const YuvCase& c = GetParam();
    const Picture i420 =
        Planar(kWidth, kHeight, TextureFormat::I420, {Bytes(kPixels, c.y), Bytes(kChroma, 128), Bytes(kChroma, 128)});
    Picture fromI420 = Packed(kWidth, kHeight, c.targetFormat);
    EXPECT_TRUE(PlaneIs(Convert(Maker<FormatConverterI420ToRGBAGPUVulkan>(), i420, fromI420)[0], c.rgba, 1))
        << "from I420";

    const Picture nv12 = Planar(kWidth, kHeight, TextureFormat::NV12, {Bytes(kPixels, c.y), Bytes(kChroma * 2, 128)});
    Picture fromNv12 = Packed(kWidth, kHeight, c.targetFormat);
    EXPECT_TRUE(PlaneIs(Convert(Maker<FormatConverterNV12ToRGBAGPUVulkan>(), nv12, fromNv12)[0], c.rgba, 1))
        << "from NV12";
}

INSTANTIATE_TEST_SUITE_P(Colours, YuvToRgba,
                         ::testing::Values(YuvCase{"White", 255, TextureFormat::RGBA8, {255, 254, 255, 255}},
                                           YuvCase{"Black", 0, TextureFormat::RGBA8, {0, 0, 0, 255}},
                                           YuvCase{"MidGrey", 128, TextureFormat::RGBA8, {56, 55, 56, 255}},
                                           YuvCase{"SrgbWhite", 255, TextureFormat::SRGBA8, {255, 255, 255, 255}},
                                           YuvCase{"SrgbMidGrey", 128, TextureFormat::SRGBA8, {129, 128, 129, 255}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pictures against the reference, at an even and at an odd size (chroma planes of half the size, rounded down,
// whose samples then fall at other places between the source's texels).
struct Size {
    uint32_t width;
    uint32_t height;
};
void PrintTo(const Size& size, std::ostream* out) {
    *out << size.width << "x" << size.height;
}

class AgainstReference : public VulkanConverters, public ::testing::WithParamInterface<Size> {
protected:
    Surface Upload(const BytePlane& plane, TextureFormat format) {
        return VulkanConverters::Upload(plane.width, plane.height, format, plane.bytes.data());
    }
};

// Random texels: each chroma sample averages four unrelated source texels.
TEST_P(AgainstReference, RgbaToYuv) {
    const auto [width, height] = GetParam();
    for (const TextureFormat format : {TextureFormat::RGBA8, TextureFormat::SRGBA8}) {
        SCOPED_TRACE(TextureFormatName(format));
        const bool srgb = format == TextureFormat::SRGBA8;
        const BytePlane rgba = RandomPlane(width, height, 4, 7 + static_cast<uint32_t>(format));
        const Picture source = Describe(format, {Upload(rgba, format)});
        const ExpectedPlane y = RgbaToYuvPass(rgba, srgb, 0, width, height, 1);

        Picture i420 = Planar(width, height, TextureFormat::I420);
        auto converter = std::make_unique<FormatConverterRGBAToI420GPUVulkan>(context_);
        ASSERT_TRUE(converter->Convert(source.image, i420.image));
        const std::vector<BytePlane> planes = Read(i420);
        EXPECT_TRUE(PlaneMatches(planes[0], y, 1)) << "Y";
        EXPECT_TRUE(PlaneMatches(planes[1], RgbaToYuvPass(rgba, srgb, 1, width / 2, height / 2, 1), 2)) << "U";
        EXPECT_TRUE(PlaneMatches(planes[2], RgbaToYuvPass(rgba, srgb, 2, width / 2, height / 2, 1), 2)) << "V";

        Picture nv12 = Planar(width, height, TextureFormat::NV12);
        auto nv12Converter = std::make_unique<FormatConverterRGBAToNV12GPUVulkan>(context_);
        ASSERT_TRUE(nv12Converter->Convert(source.image, nv12.image));
        const std::vector<BytePlane> nv12Planes = Read(nv12);
        EXPECT_TRUE(PlaneMatches(nv12Planes[0], y, 1)) << "NV12 Y";
        EXPECT_TRUE(PlaneMatches(nv12Planes[1], RgbaToYuvPass(rgba, srgb, 1, width / 2, height / 2, 2), 2))
            << "NV12 UV";
    }
}

// Random planes: every output texel samples the chroma between chroma texels, where the sampler's 8-bit precision
// moves the colour by up to a few steps (ChromaRange bounds it).
TEST_P(AgainstReference, YuvToRgba) {
    const auto [width, height] = GetParam();
    const BytePlane y = RandomPlane(width, height, 1, 11);
    const BytePlane u = RandomPlane(width / 2, height / 2, 1, 12);
    const BytePlane v = RandomPlane(width / 2, height / 2, 1, 13);
    BytePlane uv{width / 2, height / 2, 2, Bytes(u.bytes.size() * 2)};
    for (size_t i = 0; i < u.bytes.size(); ++i) {
        uv.bytes[2 * i] = u.bytes[i];
        uv.bytes[2 * i + 1] = v.bytes[i];
    }
    const Picture i420 = Describe(TextureFormat::I420, {Upload(y, TextureFormat::R8), Upload(u, TextureFormat::R8),
                                                        Upload(v, TextureFormat::R8)});
    const Picture nv12 = Describe(TextureFormat::NV12, {Upload(y, TextureFormat::R8), Upload(uv, TextureFormat::RG8)});
    for (const TextureFormat format : {TextureFormat::RGBA8, TextureFormat::SRGBA8}) {
        SCOPED_TRACE(TextureFormatName(format));
        const std::vector<ExpectedPlane> expected = ChromaRange(y, u, &v, format == TextureFormat::SRGBA8);
        Picture fromI420 = Packed(width, height, format);
        auto i420Converter = std::make_unique<FormatConverterI420ToRGBAGPUVulkan>(context_);
        ASSERT_TRUE(i420Converter->Convert(i420.image, fromI420.image));
        EXPECT_TRUE(PlaneWithin(Read(fromI420)[0], expected, 1)) << "from I420";
        Picture fromNv12 = Packed(width, height, format);
        auto nv12Converter = std::make_unique<FormatConverterNV12ToRGBAGPUVulkan>(context_);
        ASSERT_TRUE(nv12Converter->Convert(nv12.image, fromNv12.image));
        EXPECT_TRUE(PlaneWithin(Read(fromNv12)[0], expected, 1)) << "from NV12";
    }
}

// Depths constant over each 2 x 2 block: this driver cannot filter depth linearly, so a chroma sample takes one
// texel of its block.
TEST_P(AgainstReference, DepthToYuv) {
    const auto [width, height] = GetParam();
    const DepthPlane depth = BlockDepths(width, height, 17);
    const Picture source = Packed(width, height, TextureFormat::Depth32F, depth.depths.data());

    Picture i420 = Planar(width, height, TextureFormat::I420);
    auto converter = std::make_unique<FormatConverterDEPTHToI420GPUVulkan>(context_);
    ASSERT_TRUE(converter->Convert(source.image, i420.image));
    const std::vector<BytePlane> planes = Read(i420);
    EXPECT_TRUE(PlaneMatches(planes[0], DepthToYuvPass(depth, 0, width, height, 1), 1)) << "Y";
    // At an odd size a chroma sample may fall into another block than the reference's average.
    if (width % 2 != 0 || height % 2 != 0) {
        return;
    }
    EXPECT_TRUE(PlaneMatches(planes[1], DepthToYuvPass(depth, 1, width / 2, height / 2, 1), 1)) << "U";
    EXPECT_TRUE(PlaneMatches(planes[2], DepthToYuvPass(depth, 2, width / 2, height / 2, 1), 1)) << "V";
    Picture nv12 = Planar(width, height, TextureFormat::NV12);
    auto nv12Converter = std::make_unique<FormatConverterDEPTHToNV12GPUVulkan>(context_);
    ASSERT_TRUE(nv12Converter->Convert(source.image, nv12.image));
    const std::vector<BytePlane> nv12Planes = Read(nv12);
    EXPECT_TRUE(PlaneMatches(nv12Planes[0], DepthToYuvPass(depth, 0, width, height, 1), 1)) << "NV12 Y";
    EXPECT_TRUE(PlaneMatches(nv12Planes[1], DepthToYuvPass(depth, 1, width / 2, height / 2, 2), 1)) << "NV12 UV";
}

INSTANTIATE_TEST_SUITE_P(Sizes, AgainstReference, ::testing::Values(Size{64, 48}, Size{37, 23}), [](const auto& info) {
    return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
});

// An RGBA picture whose plane is a BGRA8 surface (a B8G8R8A8 image, blue in the first byte) holds the same colours as
// one of an RGBA8 surface: as a source it gives the same planes, as a target it receives the same colour, in its own
// byte order.
TEST_F(VulkanConverters, ABgraPictureHoldsTheColoursOfAnRgbaOne) {
    const Bytes rgbaRed = UniformPlane(kWidth, kHeight, {255, 0, 0, 255}).bytes;
    const Bytes bgraRed = UniformPlane(kWidth, kHeight, {0, 0, 255, 255}).bytes;
    Picture fromRgba = Planar(kWidth, kHeight, TextureFormat::I420);
    Picture fromBgra = Planar(kWidth, kHeight, TextureFormat::I420);
    const std::vector<BytePlane> expected =
        Convert(Maker<FormatConverterRGBAToI420GPUVulkan>(),
                Packed(kWidth, kHeight, TextureFormat::RGBA8, rgbaRed.data()), fromRgba);
    const std::vector<BytePlane> planes = Convert(
        Maker<FormatConverterRGBAToI420GPUVulkan>(),
        Describe(TextureFormat::RGBA8, {Upload(kWidth, kHeight, TextureFormat::BGRA8, bgraRed.data())}), fromBgra);
    for (size_t plane = 0; plane < 3; ++plane) {
        EXPECT_EQ(planes[plane].bytes, expected[plane].bytes) << "plane " << plane;
    }

    const Picture reddish =
        Planar(kWidth, kHeight, TextureFormat::I420, {Bytes(kPixels, 100), Bytes(kChroma, 90), Bytes(kChroma, 200)});
    Picture rgba = Packed(kWidth, kHeight, TextureFormat::RGBA8);
    Picture bgra = Describe(TextureFormat::RGBA8, {Make(kWidth, kHeight, TextureFormat::BGRA8)});
    Bytes asRgba = Convert(Maker<FormatConverterI420ToRGBAGPUVulkan>(), reddish, rgba)[0].bytes;
    const Bytes asBgra = Convert(Maker<FormatConverterI420ToRGBAGPUVulkan>(), reddish, bgra)[0].bytes;
    ASSERT_GT(asRgba[0], asRgba[2]) << "red above blue";
    for (size_t texel = 0; texel < asRgba.size(); texel += 4) {
        std::swap(asRgba[texel], asRgba[texel + 2]);
    }
    EXPECT_EQ(asBgra, asRgba);
}

// Barriers recorded on the depth image: the aspect of each.
VkImage g_watchedImage = VK_NULL_HANDLE;
std::vector<VkImageAspectFlags> g_watchedAspects;
PFN_vkCmdPipelineBarrier g_realBarrier = nullptr;
void VKAPI_CALL RecordingBarrier(VkCommandBuffer commandBuffer, VkPipelineStageFlags sourceStages,
                                 VkPipelineStageFlags destinationStages, VkDependencyFlags flags, uint32_t memoryCount,
                                 const VkMemoryBarrier* memory, uint32_t bufferCount,
                                 const VkBufferMemoryBarrier* buffers, uint32_t imageCount,
                                 const VkImageMemoryBarrier* images) {
    for (uint32_t i = 0; i < imageCount; ++i) {
        if (images[i].image == g_watchedImage) {
            g_watchedAspects.push_back(images[i].subresourceRange.aspectMask);
        }
    }
    g_realBarrier(commandBuffer, sourceStages, destinationStages, flags, memoryCount, memory, bufferCount, buffers,
                  imageCount, images);
}

TEST_F(VulkanConverters, ADepthInputIsTransitionedWithTheDepthAspect) {
    const std::vector<float> depth(kPixels, 0.25f);
    const Picture source = Packed(kWidth, kHeight, TextureFormat::Depth32F, depth.data());
    Picture nv12 = Planar(kWidth, kHeight, TextureFormat::NV12);
    g_watchedImage = reinterpret_cast<VkImage>(source.planes[0]->GetNativeHandle());
    g_watchedAspects.clear();
    {
        ScopedEntryPoint<PFN_vkCmdPipelineBarrier> recording(vkCmdPipelineBarrier, RecordingBarrier);
        g_realBarrier = recording.Original();
        FormatConverterDEPTHToNV12GPUVulkan converter(context_);
        ASSERT_TRUE(converter.Convert(source.image, nv12.image));
        Read(nv12);
    }
    // Two passes, each into and out of shader reading.
    ASSERT_EQ(g_watchedAspects.size(), 4u);
    for (const VkImageAspectFlags aspect : g_watchedAspects) {
        EXPECT_EQ(aspect, static_cast<VkImageAspectFlags>(VK_IMAGE_ASPECT_DEPTH_BIT));
    }
}

uint32_t g_created = 0;
uint32_t g_descriptorWrites = 0;
PFN_vkCreateImageView g_realCreateImageView = nullptr;
PFN_vkCreateFramebuffer g_realCreateFramebuffer = nullptr;
PFN_vkUpdateDescriptorSets g_realUpdateDescriptorSets = nullptr;
VkResult VKAPI_CALL CountingCreateImageView(VkDevice device, const VkImageViewCreateInfo* info,
                                            const VkAllocationCallbacks* allocator, VkImageView* view) {
    ++g_created;
    return g_realCreateImageView(device, info, allocator, view);
}
VkResult VKAPI_CALL CountingCreateFramebuffer(VkDevice device, const VkFramebufferCreateInfo* info,
                                              const VkAllocationCallbacks* allocator, VkFramebuffer* framebuffer) {
    ++g_created;
    return g_realCreateFramebuffer(device, info, allocator, framebuffer);
}
void VKAPI_CALL CountingUpdateDescriptorSets(VkDevice device, uint32_t writeCount, const VkWriteDescriptorSet* writes,
                                             uint32_t copyCount, const VkCopyDescriptorSet* copies) {
    g_descriptorWrites += writeCount;
    g_realUpdateDescriptorSets(device, writeCount, writes, copyCount, copies);
}

// The driver gives the handle of a destroyed image to a later image (lavapipe does; the validation layer, which
// wraps handles, never does, and the test is skipped there). A source plane and a target plane released after a
// conversion, and new ones at their handles: the next conversion samples the new source as what it is (sRGB where
// the released one was not) and makes a view and a framebuffer for the new target instead of drawing through those
// of the released image.
TEST_F(VulkanConverters, AHandleThatComesBackForANewImageIsConvertedAsTheNewImage) {
    const Bytes midGrey = UniformPlane(kWidth, kHeight, {128, 128, 128, 255}).bytes;
    const Bytes grey = UniformPlane(kWidth, kHeight, {77}).bytes;
    Picture source = Packed(kWidth, kHeight, TextureFormat::RGBA8, midGrey.data());
    Picture i420 = Planar(kWidth, kHeight, TextureFormat::I420);
    FormatConverterRGBAToI420GPUVulkan converter(context_);
    ASSERT_TRUE(converter.Convert(source.image, i420.image));
    ASSERT_TRUE(PlaneIs(Read(i420)[0], {188}, 1)) << "Y of the linear source";

    const Surface srgbSource = ReleaseAndRemake(
        source.planes[0], [&] { return Upload(kWidth, kHeight, TextureFormat::SRGBA8, midGrey.data()); });
    if (!srgbSource) {
        GTEST_SKIP() << "the driver gave no new image the handle of the released one";
    }
    source = Describe(TextureFormat::SRGBA8, {srgbSource});
    ASSERT_TRUE(converter.Convert(source.image, i420.image));
    EXPECT_TRUE(PlaneIs(Read(i420)[0], {128}, 1)) << "Y of the sRGB source at the released one's handle";

    const Surface newY =
        ReleaseAndRemake(i420.planes[0], [&] { return Upload(kWidth, kHeight, TextureFormat::R8, grey.data()); });
    if (!newY) {
        GTEST_SKIP() << "the driver gave no new image the handle of the released one";
    }
    i420 = Describe(TextureFormat::I420, {newY, i420.planes[1], i420.planes[2]});
    ScopedEntryPoint<PFN_vkCreateImageView> views(vkCreateImageView, CountingCreateImageView);
    ScopedEntryPoint<PFN_vkCreateFramebuffer> framebuffers(vkCreateFramebuffer, CountingCreateFramebuffer);
    g_realCreateImageView = views.Original();
    g_realCreateFramebuffer = framebuffers.Original();
    g_created = 0;
    ASSERT_TRUE(converter.Convert(source.image, i420.image));
    EXPECT_EQ(g_created, 2u) << "a view and a framebuffer for the new Y plane";
    EXPECT_TRUE(PlaneIs(Read(i420)[0], {128}, 1)) << "the new Y plane at the released one's handle";
}

// A stream of frames through the same surfaces: the first conversion makes the views (an input and three targets),
// the framebuffers and the one descriptor; the next ones make and write nothing, and still convert each new frame.
TEST_F(VulkanConverters, ASteadyStreamMakesNothingAfterTheFirstFrame) {
    ScopedEntryPoint<PFN_vkCreateImageView> views(vkCreateImageView, CountingCreateImageView);
    ScopedEntryPoint<PFN_vkCreateFramebuffer> framebuffers(vkCreateFramebuffer, CountingCreateFramebuffer);
    ScopedEntryPoint<PFN_vkUpdateDescriptorSets> descriptors(vkUpdateDescriptorSets, CountingUpdateDescriptorSets);
    g_realCreateImageView = views.Original();
    g_realCreateFramebuffer = framebuffers.Original();
    g_realUpdateDescriptorSets = descriptors.Original();
    const Bytes black = UniformPlane(kWidth, kHeight, {0, 0, 0, 255}).bytes;
    const Bytes white = UniformPlane(kWidth, kHeight, {255, 255, 255, 255}).bytes;
    const Picture source = Packed(kWidth, kHeight, TextureFormat::RGBA8, black.data());
    Picture i420 = Planar(kWidth, kHeight, TextureFormat::I420);
    auto upload = context_->CreateTextureUploadTask();
    FormatConverterRGBAToI420GPUVulkan converter(context_);
    g_created = 0;
    g_descriptorWrites = 0;
    for (int frame = 0; frame < 3; ++frame) {
        const Bytes& texels = frame % 2 == 0 ? black : white;
        ASSERT_TRUE(upload->Upload(source.planes[0], texels.data(), TextureFormat::RGBA8));
        ASSERT_TRUE(converter.Convert(source.image, i420.image));
        EXPECT_TRUE(PlaneIs(Read(i420)[0], {frame % 2 == 0 ? 0 : 255}, 0)) << "Y of frame " + std::to_string(frame);
        EXPECT_EQ(g_created, 7u) << "frame " << frame;
        EXPECT_EQ(g_descriptorWrites, 1u) << "frame " << frame;
    }
    (void)upload->Release();
}

// A picture without a plane that a converter names, or with a plane of another API or another group: false and an
// error, nothing drawn. A plane in a format that cannot be rendered: the pass's message.
TEST_F(VulkanConverters, RefusesPicturesItCannotConvert) {
    const Bytes white = UniformPlane(kWidth, kHeight, {255, 255, 255, 255}).bytes;
    const Picture source = Packed(kWidth, kHeight, TextureFormat::RGBA8, white.data());
    Picture i420 = Planar(kWidth, kHeight, TextureFormat::I420);
    FormatConverterRGBAToI420GPUVulkan converter(context_);

    ImageBuffer withoutV = i420.image;
    withoutV.surfaces[2].reset();
    qvtest::LogCapture log;
    EXPECT_FALSE(converter.Convert(source.image, withoutV));
    EXPECT_TRUE(log.Has(kLogLevelError, "The target picture has no Vulkan surface of this context as plane 2"))
        << log.Dump();

    ImageBuffer empty;
    EXPECT_FALSE(converter.Convert(empty, i420.image));
    EXPECT_TRUE(log.Has(kLogLevelError, "The source picture has no Vulkan surface of this context as plane 0"))
        << log.Dump();

    ImageBuffer depthTarget = i420.image;
    depthTarget.surfaces[1] = Make(kWidth / 2, kHeight / 2, TextureFormat::Depth32F);
    log.Clear();
    EXPECT_FALSE(converter.Convert(source.image, depthTarget));
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to sample for U plane")) << log.Dump();

    // The converter still works afterwards.
    ASSERT_TRUE(converter.Convert(source.image, i420.image));
    EXPECT_TRUE(PlaneIs(Read(i420)[0], {255}, 0)) << "Y";
}

}  // namespace
