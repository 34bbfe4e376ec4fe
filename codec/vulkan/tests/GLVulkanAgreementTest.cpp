// The OpenGL and the Vulkan converters agree: the same pictures converted by both, every plane within a step of 8
// bits of the other's (on Mesa's llvmpipe and lavapipe, which share their shader compiler and texture filtering,
// they come out equal), each also within the reference's range for planar YUV to RGBA.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "codec/gl/GLFormatConverters.h"
#include "codec/gl/testing/GLPlanes.h"
#include "codec/vulkan/VulkanFormatConverters.h"
#include "graphicsdriverinterface/vulkan/testing/VulkanTestSupport.h"

namespace {

using namespace qvtest;
using namespace qv::codec;
using Format = di::TextureFormat;

// Runs the same picture through an OpenGL and a Vulkan converter and compares the planes they
// produce. The fixture takes its OpenGL helpers from the base class and adds a Vulkan group with
// one upload and one download task, which its Vulkan helpers share. A test uploads equal bytes on
// both sides, wraps the surfaces with Picture, converts, then downloads. The tests towards YUV
// leave the comparison to ExpectYuvAgree; the one towards RGBA also checks each side against
// computed bounds, since agreement alone would hide a mistake that both make.
constexpr uint32_t kWidth = 64;
// Different from the width, so that swapped axes show, and even like it, so that chroma planes are
// exactly 32 x 24.
constexpr uint32_t kHeight = 48;

ImageBuffer Picture(Format format, ImagePlanes planes) {
    ImageBuffer image;
    InitImageBufferWithDeviceSurface(image, format, planes);
    return image;
}

// The other driver's bytes as the reference to compare with.
ExpectedPlane AsExpected(const BytePlane& plane) {
    ExpectedPlane expected{plane.width, plane.height, plane.channels, {}};
    for (const uint8_t byte : plane.bytes) {
        // Expected values are fractions of full scale: byte 51 becomes 0.2 and byte 255 becomes
        // 1.0.
        expected.values.push_back(byte / 255.0);
    }
    return expected;
}

// OpenGL planes through the base fixture, Vulkan planes on a group of the default Vulkan device.
class GLVulkanAgreement : public GLPlanesTest {
protected:
    void SetUp() override {
        GLPlanesTest::SetUp();
        ASSERT_TRUE(vulkan_.Ok());
        vkUpload_ = vulkan_.Context()->CreateTextureUploadTask();
        vkDownload_ = vulkan_.Context()->CreateTextureDownloadTask();
    }
    // Takes things down in the reverse order of SetUp: the tasks before the group whose context
    // made them, and OpenGL last. The converters are locals of the test body, so they are already
    // destroyed while their context still exists.
    void TearDown() override {
        (void)vkUpload_->Release();
        (void)vkDownload_->Release();
        vulkan_.Release();
        GLPlanesTest::TearDown();
    }

    // Texels, when given, must be laid out in the surface's own format. Without them nothing is
    // uploaded, which suits targets, as the conversion draws over the whole plane.
    std::shared_ptr<di::SurfaceResource> VkSurface(uint32_t width, uint32_t height, Format format,
                                                   const void* texels = nullptr) {
        std::shared_ptr<di::SurfaceResource> surface = vulkan_.Surface(width, height, format);
        EXPECT_NE(surface, nullptr);
        // EXPECT_NE records a failure but does not return, so a null surface has to be kept from
        // the upload here.
        if (surface && texels != nullptr) {
            EXPECT_TRUE(vkUpload_->Upload(surface, texels, format));
        }
        return surface;
    }
    BytePlane VkDownload(const std::shared_ptr<di::SurfaceResource>& surface) {
        // Bytes per texel serve as the channel count, which holds for formats with one byte per
        // channel: 1 for R8, 2 for RG8, 4 for RGBA8. A Depth32F surface would count as four
        // channels although it has one.
        BytePlane plane{surface->GetWidth(), surface->GetHeight(), di::BytesPerTexel(surface->GetFormat()), {}};
        plane.bytes.resize(surface->GetSize());
        EXPECT_TRUE(vkDownload_->Download(surface, plane.bytes.data(), surface->GetFormat()));
        return plane;
    }

    // Y, U, V (R8) or Y (R8) and UV (RG8) planes of the picture size, on either side.
    template <typename MakeSurface>
    static ImagePlanes YuvPlanes(bool nv12, MakeSurface make) {
        // The maker is a parameter so that both drivers get planes of identical sizes and formats.
        // Unused entries stay null.
        if (nv12) {
            return {make(kWidth, kHeight, Format::R8), make(kWidth / 2, kHeight / 2, Format::RG8), nullptr, nullptr};
        }
        return {make(kWidth, kHeight, Format::R8), make(kWidth / 2, kHeight / 2, Format::R8),
                make(kWidth / 2, kHeight / 2, Format::R8), nullptr};
    }
    ImagePlanes GLTargets(bool nv12) {
        return YuvPlanes(nv12, [&](uint32_t w, uint32_t h, Format f) { return Target(w, h, f); });
    }
    ImagePlanes VkTargets(bool nv12) {
        return YuvPlanes(nv12, [&](uint32_t w, uint32_t h, Format f) { return VkSurface(w, h, f); });
    }

    // Both converters into YUV targets; every plane compared.
    void ExpectYuvAgree(FormatConverter& gl, FormatConverter& vk, Format sourceFormat, const ImageBuffer& glSource,
                        const ImageBuffer& vkSource, bool nv12) {
        // The target format follows from nv12 alone; sourceFormat only labels a failure.
        const Format format = nv12 ? Format::NV12 : Format::I420;
        // The planes are kept beside the pictures because the downloads below need the surfaces
        // themselves.
        const ImagePlanes glPlanes = GLTargets(nv12);
        const ImagePlanes vkPlanes = VkTargets(nv12);
        ImageBuffer glTarget = Picture(format, glPlanes);
        ImageBuffer vkTarget = Picture(format, vkPlanes);
        // A failed ASSERT returns from this helper only; the calling test goes on to its next pair
        // of converters.
        ASSERT_TRUE(gl.Convert(glSource, glTarget));
        ASSERT_TRUE(vk.Convert(vkSource, vkTarget));
        // NV12 stops after two planes because its third entry is null and cannot be downloaded.
        for (size_t plane = 0; plane < (nv12 ? 2u : 3u); ++plane) {
            EXPECT_TRUE(PlaneMatches(VkDownload(vkPlanes[plane]), AsExpected(Download(glPlanes[plane])), 1))
                << di::TextureFormatName(sourceFormat) << " plane " << plane << (nv12 ? " of NV12" : " of I420");
        }
    }

    qvtest::VulkanGroup vulkan_;
    std::shared_ptr<di::TextureUploadTask> vkUpload_;
    std::shared_ptr<di::TextureDownloadTask> vkDownload_;
};

TEST_F(GLVulkanAgreement, RgbaToYuv) {
    // The bytes are the same in both rounds, but an sRGB surface is decoded to linear colour when
    // it is sampled, so the second round compares how the two sides handle decoded input.
    for (const Format format : {Format::RGBA8, Format::SRGBA8}) {
        const BytePlane rgba = SmoothPlane(kWidth, kHeight, 4, 31);
        const ImageBuffer glSource = Picture(format, {Upload(rgba, format), nullptr, nullptr, nullptr});
        const ImageBuffer vkSource =
            Picture(format, {VkSurface(kWidth, kHeight, format, rgba.bytes.data()), nullptr, nullptr, nullptr});
        FormatConverterRGBAToI420GPU glI420;
        FormatConverterRGBAToI420GPUVulkan vkI420(vulkan_.Context());
        ExpectYuvAgree(glI420, vkI420, format, glSource, vkSource, false);
        FormatConverterRGBAToNV12GPU glNv12;
        FormatConverterRGBAToNV12GPUVulkan vkNv12(vulkan_.Context());
        ExpectYuvAgree(glNv12, vkNv12, format, glSource, vkSource, true);
    }
}

// Depths constant over each 2 x 2 block: OpenGL filters depth linearly, this Vulkan driver cannot (nearest), which
// agree where a chroma sample's four texels are equal.
TEST_F(GLVulkanAgreement, DepthToYuv) {
    // The centre of chroma sample (0, 0) lies at 0.5 / 32 of the width, which is 1.0 in source
    // texels: the corner where texels 0 and 1 of rows 0 and 1 meet. Linear filtering averages
    // those four and nearest takes one of them, so they give the same depth only because the block
    // is constant.
    const DepthPlane depth = BlockDepths(kWidth, kHeight, 37);
    const ImageBuffer glSource = Picture(Format::Depth32F, {Upload(depth), nullptr, nullptr, nullptr});
    const ImageBuffer vkSource =
        Picture(Format::Depth32F,
                {VkSurface(kWidth, kHeight, Format::Depth32F, depth.depths.data()), nullptr, nullptr, nullptr});
    FormatConverterDEPTHToI420GPU glI420;
    FormatConverterDEPTHToI420GPUVulkan vkI420(vulkan_.Context());
    ExpectYuvAgree(glI420, vkI420, Format::Depth32F, glSource, vkSource, false);
    FormatConverterDEPTHToNV12GPU glNv12;
    FormatConverterDEPTHToNV12GPUVulkan vkNv12(vulkan_.Context());
    ExpectYuvAgree(glNv12, vkNv12, Format::Depth32F, glSource, vkSource, true);
}

// Planar YUV to RGBA: each side within the chroma step either way of the reference (ChromaRange), and the two
// within a step of each other.
TEST_F(GLVulkanAgreement, YuvToRgba) {
    const BytePlane y = SmoothPlane(kWidth, kHeight, 1, 41);
    const BytePlane u = SmoothPlane(kWidth / 2, kHeight / 2, 1, 42);
    const BytePlane v = SmoothPlane(kWidth / 2, kHeight / 2, 1, 43);
    // Interleaves the planar chroma for NV12: sample 3, for example, puts U in byte 6 and V in
    // byte 7. Both layouts thus carry the same picture, and one reference computed from the planar
    // bytes serves for both.
    BytePlane uv{kWidth / 2, kHeight / 2, 2, std::vector<uint8_t>(u.bytes.size() * 2)};
    for (size_t i = 0; i < u.bytes.size(); ++i) {
        uv.bytes[2 * i] = u.bytes[i];
        uv.bytes[2 * i + 1] = v.bytes[i];
    }
    const ImageBuffer glI420 =
        Picture(Format::I420, {Upload(y, Format::R8), Upload(u, Format::R8), Upload(v, Format::R8), nullptr});
    const ImageBuffer glNv12 =
        Picture(Format::NV12, {Upload(y, Format::R8), Upload(uv, Format::RG8), nullptr, nullptr});
    // These sources are made once and read by all four cases below. That works because a
    // conversion only samples them, and the Vulkan draw puts its inputs back into the layout it
    // found them in.
    const ImageBuffer vkI420 =
        Picture(Format::I420, {VkSurface(kWidth, kHeight, Format::R8, y.bytes.data()),
                               VkSurface(kWidth / 2, kHeight / 2, Format::R8, u.bytes.data()),
                               VkSurface(kWidth / 2, kHeight / 2, Format::R8, v.bytes.data()), nullptr});
    const ImageBuffer vkNv12 =
        Picture(Format::NV12, {VkSurface(kWidth, kHeight, Format::R8, y.bytes.data()),
                               VkSurface(kWidth / 2, kHeight / 2, Format::RG8, uv.bytes.data()), nullptr, nullptr});
    for (const Format format : {Format::RGBA8, Format::SRGBA8}) {
        for (const bool nv12 : {false, true}) {
            SCOPED_TRACE(std::string(di::TextureFormatName(format)) + (nv12 ? " from NV12" : " from I420"));
            // Each case gets new targets, so the result of an earlier case cannot pass for its
            // own.
            auto glTarget = Target(kWidth, kHeight, format);
            auto vkTarget = VkSurface(kWidth, kHeight, format);
            ImageBuffer glPicture = Picture(format, {glTarget, nullptr, nullptr, nullptr});
            ImageBuffer vkPicture = Picture(format, {vkTarget, nullptr, nullptr, nullptr});
            // Held by the common interface, so that the calls and checks below are written once
            // for both layouts.
            std::unique_ptr<FormatConverter> gl;
            std::unique_ptr<FormatConverter> vk;
            if (nv12) {
                gl = std::make_unique<FormatConverterNV12ToRGBAGPU>();
                vk = std::make_unique<FormatConverterNV12ToRGBAGPUVulkan>(vulkan_.Context());
            } else {
                gl = std::make_unique<FormatConverterI420ToRGBAGPU>();
                vk = std::make_unique<FormatConverterI420ToRGBAGPUVulkan>(vulkan_.Context());
            }
            ASSERT_TRUE(gl->Convert(nv12 ? glNv12 : glI420, glPicture));
            ASSERT_TRUE(vk->Convert(nv12 ? vkNv12 : vkI420, vkPicture));
            const BytePlane fromGl = Download(glTarget);
            const BytePlane fromVk = VkDownload(vkTarget);
            // The last argument is true for an sRGB target, which encodes the shader's linear
            // colour as it is written.
            const std::vector<ExpectedPlane> range = ChromaRange(y, u, &v, format == Format::SRGBA8);
            EXPECT_TRUE(PlaneWithin(fromGl, range, 1)) << "OpenGL";
            EXPECT_TRUE(PlaneWithin(fromVk, range, 1)) << "Vulkan";
            // Tighter than the two range checks: both results could lie within the range yet at
            // opposite ends of it.
            EXPECT_TRUE(PlaneMatches(fromVk, AsExpected(fromGl), 1)) << "Vulkan against OpenGL";
        }
    }
}

}  // namespace
