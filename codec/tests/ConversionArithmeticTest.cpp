// The conversion shaders' arithmetic, drawn by the conversion base itself: the edge values of the colour formulas
// and of the depth packing, and random pictures against the float reference.
#include "codec/ConverterShaderSources.h"
#include "codec/FormatConverterGPU.h"
#include "codec/tests/GLPlanes.h"

namespace {

using namespace codectest;

// Opens the converter base to a bare shader, without a converter's own handling of pictures. Set
// the input textures and uniforms first, then call Into; one pass can draw into several targets in
// a row with the same settings.
class ShaderPass : public qv::codec::FormatConverterGPU {
public:
    // The source has to be set before InitGfx is called, as this class hands the base its shader
    // text nowhere else.
    explicit ShaderPass(const qv::codec::ConverterShaderSource& shader) {
        SetFragmentSource(shader.source);
        InitGfx();
    }
    // The viewport is taken from the target on each call, so one pass can fill a 36 x 22 and then
    // an 18 x 11 surface. A failed draw is recorded without ending the test, and the caller's
    // comparison still runs.
    void Into(const std::shared_ptr<di::SurfaceResource>& target) {
        SetViewport(static_cast<int32_t>(target->GetWidth()), static_cast<int32_t>(target->GetHeight()));
        SetRenderTargets(static_cast<GLuint>(target->GetNativeHandle()), 0);
        EXPECT_TRUE(Draw());
    }
};

// The references with the filtered chroma one step lower and higher (a step of the 8-bit chroma planes).
std::vector<ExpectedPlane> ChromaRange(const BytePlane& y, const BytePlane& chroma, const BytePlane* vPlane,
                                       bool srgb) {
    // PlaneWithin takes the minimum and maximum per channel, so it does not matter whether a
    // channel rises or falls with chroma. The first entry also supplies the unrounded value in its
    // failure message, here the one for chroma a step lower.
    return {YuvToRgba(y, chroma, vPlane, srgb, -1.0 / 255.0), YuvToRgba(y, chroma, vPlane, srgb),
            YuvToRgba(y, chroma, vPlane, srgb, 1.0 / 255.0)};
}

class ConversionArithmeticTest : public GLPlanesTest {};

// At full size a target pixel lies over one source texel. At half size the centre of pixel 0 falls
// at 1.0 in source texels, on the border of texels 0 and 1, so a linear filter weighs both
// equally. The blended result is allowed 2 steps instead of 1.
TEST_F(ConversionArithmeticTest, RgbaRowsAgainstTheReference) {
    for (bool srgb : {false, true}) {
        SCOPED_TRACE(srgb ? "sRGB source" : "RGBA source");
        const BytePlane rgba = RandomPlane(36, 22, 4, 7);
        auto source = Upload(rgba, srgb ? di::TextureFormat::SRGBA8 : di::TextureFormat::RGBA8);
        ShaderPass pass(qv::codec::kRGBAToI420Frag);
        pass.SetInputTexture("rgba_tex", 0, static_cast<GLuint>(source->GetNativeHandle()));
        for (int index = 0; index < 3; ++index) {
            SCOPED_TRACE(index);
            auto full = Target(36, 22, di::TextureFormat::RG8);
            auto half = Target(18, 11, di::TextureFormat::RG8);
            // Set once for both draws: the full and the half target must show the same matrix row,
            // since both are compared with the reference for this index.
            pass.SetUniform("convert_mat_index", index);
            pass.Into(full);
            pass.Into(half);
            EXPECT_TRUE(PlaneMatches(Download(full), RgbaToYuvPass(rgba, srgb, index, 36, 22, 2), 1));
            EXPECT_TRUE(PlaneMatches(Download(half), RgbaToYuvPass(rgba, srgb, index, 18, 11, 2), 2));
        }
    }
}

// The half-size pass blends neighbouring depths before they are split into bytes, so the field
// must be smooth: with random depths, a tiny error in a blend could carry from one byte into the
// next and miss by far more than the tolerance.
TEST_F(ConversionArithmeticTest, DepthRowsAgainstTheReference) {
    const DepthPlane depth = SmoothDepths(36, 22, 11);
    auto source = Upload(depth);
    ShaderPass pass(qv::codec::kDEPTHToI420Frag);
    pass.SetInputTexture("depth_tex", 0, static_cast<GLuint>(source->GetNativeHandle()));
    for (int index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        auto full = Target(36, 22, di::TextureFormat::RG8);
        auto half = Target(18, 11, di::TextureFormat::RG8);
        pass.SetUniform("is_uv", index);
        pass.Into(full);
        pass.Into(half);
        EXPECT_TRUE(PlaneMatches(Download(full), DepthToYuvPass(depth, index, 36, 22, 2), 1));
        EXPECT_TRUE(PlaneMatches(Download(half), DepthToYuvPass(depth, index, 18, 11, 2), 2));
    }
}

// Luma has the target's size and is not blended, so random bytes will do. Chroma is stretched to
// twice its size: the centre of target pixel 1 falls at 0.75 in chroma texels, a quarter of the
// way from the centre of texel 0 to that of texel 1. That blend is why U and V are smooth and the
// check allows a range.
TEST_F(ConversionArithmeticTest, YuvToRgbaAgainstTheReference) {
    const BytePlane y = RandomPlane(36, 22, 1, 3);
    const BytePlane u = SmoothPlane(18, 11, 1, 4);
    const BytePlane v = SmoothPlane(18, 11, 1, 5);
    BytePlane uvPlane{18, 11, 2, {}};
    // Interleaves the same U and V samples, U first, so that the NV12 pass has the same chroma to
    // convert as the I420 pass.
    for (size_t i = 0; i < u.bytes.size(); ++i) {
        uvPlane.bytes.push_back(u.bytes[i]);
        uvPlane.bytes.push_back(v.bytes[i]);
    }
    auto ySurface = Upload(y, di::TextureFormat::R8);
    auto uSurface = Upload(u, di::TextureFormat::R8);
    auto vSurface = Upload(v, di::TextureFormat::R8);
    auto uvSurface = Upload(uvPlane, di::TextureFormat::RG8);
    for (bool srgb : {false, true}) {
        SCOPED_TRACE(srgb ? "sRGB target" : "RGBA target");
        const di::TextureFormat format = srgb ? di::TextureFormat::SRGBA8 : di::TextureFormat::RGBA8;
        auto fromI420 = Target(36, 22, format);
        ShaderPass i420(qv::codec::kI420ToRGBAFrag);
        i420.SetInputTexture("i420Y_tex", 0, static_cast<GLuint>(ySurface->GetNativeHandle()));
        i420.SetInputTexture("i420U_tex", 1, static_cast<GLuint>(uSurface->GetNativeHandle()));
        i420.SetInputTexture("i420V_tex", 2, static_cast<GLuint>(vSurface->GetNativeHandle()));
        i420.Into(fromI420);
        // A V plane passed separately tells the reference that chroma is planar; the NV12 check
        // below passes null and the two-channel plane instead.
        EXPECT_TRUE(PlaneWithin(Download(fromI420), ChromaRange(y, u, &v, srgb), 1));

        auto fromNV12 = Target(36, 22, format);
        ShaderPass nv12(qv::codec::kNV12ToRGBAFrag);
        nv12.SetInputTexture("i420Y_tex", 0, static_cast<GLuint>(ySurface->GetNativeHandle()));
        nv12.SetInputTexture("i420UV_tex", 1, static_cast<GLuint>(uvSurface->GetNativeHandle()));
        nv12.Into(fromNV12);
        EXPECT_TRUE(PlaneWithin(Download(fromNV12), ChromaRange(y, uvPlane, nullptr, srgb), 1));
    }
}

}  // namespace
