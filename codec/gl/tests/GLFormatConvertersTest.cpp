// The OpenGL format converters on llvmpipe: the white, black and mid-grey values of every converter, each
// converter's planes against the float reference at even and odd sizes, the passes' sizes and channels, and the
// planes a converter needs or leaves alone.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/gl/GLFormatConverters.h"
#include "codec/gl/testing/GLPlanes.h"
#include "codec/testing/StubSurface.h"
#include "logging/testing/LogCapture.h"

namespace {

using namespace qvtest;
using qv::codec::FormatConverter;
using qv::codec::ImageBuffer;
using qv::codec::ImagePlanes;
using Format = di::TextureFormat;

// The caller passes no size: the description's width, height and pitches come out of
// InitImageBufferWithDeviceSurface, which has just the format and the planes to go by.
ImageBuffer Picture(Format format, ImagePlanes planes) {
    ImageBuffer image;
    qv::codec::InitImageBufferWithDeviceSurface(image, format, planes);
    return image;
}

struct Size {
    uint32_t width;
    uint32_t height;
};
// The odd size exercises rounding: 37x23 has chroma planes of 18x11, so two luma texels per chroma
// texel no longer fit exactly in either direction.
const Size kSizes[] = {{64, 48}, {37, 23}};

std::string Name(Size size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

class GLFormatConvertersTest : public GLPlanesTest {
protected:
    // Y, U and V planes (I420) or Y and UV planes (NV12) for a picture of the size, zero-filled.
    ImagePlanes YuvTargets(Size size, bool nv12) {
        // Chroma sizes are halved with integer division, rounding down. The unused slots stay
        // null, so NV12 fills two of the four and I420 three.
        if (nv12) {
            return {Target(size.width, size.height, Format::R8), Target(size.width / 2, size.height / 2, Format::RG8),
                    nullptr, nullptr};
        }
        return {Target(size.width, size.height, Format::R8), Target(size.width / 2, size.height / 2, Format::R8),
                Target(size.width / 2, size.height / 2, Format::R8), nullptr};
    }

    // Converts a uniform RGBA (or depth) picture and checks every plane: Y, then U and V.
    void ExpectYuvOf(FormatConverter& converter, const ImageBuffer& source, Size size, bool nv12, int y, int u, int v,
                     int tolerance) {
        const ImagePlanes planes = YuvTargets(size, nv12);
        ImageBuffer target = Picture(nv12 ? Format::NV12 : Format::I420, planes);
        // A fatal check inside a helper leaves the helper only. The calling test goes on with its
        // next case, and the plane checks below are skipped for this one.
        ASSERT_TRUE(converter.Convert(source, target));
        EXPECT_TRUE(PlaneIs(Download(planes[0]), {y}, tolerance)) << "Y";
        if (nv12) {
            // NV12 interleaves its chroma, so one check covers both channels, U first. I420 needs
            // a check for each plane.
            EXPECT_TRUE(PlaneIs(Download(planes[1]), {u, v}, tolerance)) << "UV";
        } else {
            EXPECT_TRUE(PlaneIs(Download(planes[1]), {u}, tolerance)) << "U";
            EXPECT_TRUE(PlaneIs(Download(planes[2]), {v}, tolerance)) << "V";
        }
    }

    // Converts planar YUV of uniform planes into an RGBA target and checks it.
    void ExpectRgbaOf(FormatConverter& converter, bool nv12, Format targetFormat, uint8_t y, uint8_t u, uint8_t v,
                      std::vector<int> rgba, int tolerance) {
        // The chroma planes below are written out as 3x2, half of this size, and have to change
        // with it.
        const Size size{6, 4};
        ImagePlanes planes{Upload(UniformPlane(size.width, size.height, {y}), Format::R8), nullptr, nullptr, nullptr};
        // The luma plane is the same for both layouts; slot 2 stays null for NV12, whose V values
        // sit in the second channel of slot 1.
        if (nv12) {
            planes[1] = Upload(UniformPlane(3, 2, {u, v}), Format::RG8);
        } else {
            planes[1] = Upload(UniformPlane(3, 2, {u}), Format::R8);
            planes[2] = Upload(UniformPlane(3, 2, {v}), Format::R8);
        }
        auto output = Target(size.width, size.height, targetFormat);
        ImageBuffer target = Picture(targetFormat, {output, nullptr, nullptr, nullptr});
        ASSERT_TRUE(converter.Convert(Picture(nv12 ? Format::NV12 : Format::I420, planes), target));
        // Four expected values, one per channel of the target. Download returns an SRGBA8 target's
        // stored bytes, so an sRGB expectation is the encoded value.
        EXPECT_TRUE(PlaneIs(Download(output), rgba, tolerance));
    }
};

// Grey has no colour difference, so U and V are expected at 128, the byte next to 0.5 * 255 =
// 127.5, and just Y varies. For plain RGBA8, 128 / 255 = 0.502 taken as linear encodes to about
// 0.737, which is 188. The sRGB texture decodes first, the two steps cancel, and 128 comes back.
TEST_F(GLFormatConvertersTest, RgbaWhiteBlackAndMidGrey) {
    struct Case {
        const char* name;
        Format format;
        uint8_t grey;
        int y;
    };
    // The sRGB texture decodes to linear and the shader encodes again, so the rows see the stored values; plain RGBA
    // is taken as linear and encoded: its mid-grey reads lighter.
    const Case cases[] = {{"white", Format::RGBA8, 255, 255},    {"black", Format::RGBA8, 0, 0},
                          {"mid-grey", Format::RGBA8, 128, 188}, {"sRGB white", Format::SRGBA8, 255, 255},
                          {"sRGB black", Format::SRGBA8, 0, 0},  {"sRGB mid-grey", Format::SRGBA8, 128, 128}};
    for (const Case& c : cases) {
        for (bool nv12 : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (nv12 ? " to NV12" : " to I420"));
            const ImageBuffer source =
                Picture(c.format, {Upload(UniformPlane(8, 6, {c.grey, c.grey, c.grey, 255}), c.format)});
            // New converters for each case, so no state from an earlier conversion can affect the
            // result.
            qv::codec::FormatConverterRGBAToI420GPU toI420;
            qv::codec::FormatConverterRGBAToNV12GPU toNV12;
            // The cast to the base class lets two converter types share one conditional
            // expression. The result is still a reference, so the converter itself is passed and
            // not a copy.
            ExpectYuvOf(nv12 ? static_cast<FormatConverter&>(toNV12) : toI420, source, {8, 6}, nv12, c.y, 128, 128, 1);
        }
    }
}

// Depth is spread over three colour bytes before the YUV conversion. 0.5 * 0xFFFFFF is 8388607.5,
// and dropping the half gives 0x7FFFFF, so the colour is red 255, green 127, blue 255. With the
// BT.709 luma weights, 0.2126 * 255 + 0.7152 * 127 + 0.0722 * 255 is about 163, the Y expected
// here.
TEST_F(GLFormatConvertersTest, DepthFarNearAndMiddle) {
    struct Case {
        float depth;
        int y, u, v;
    };
    // 1.0 packs to 0xFFFFFF: white. 0.5 packs to 0x7FFFFF: high byte 127 (green), middle and low 255 (red, blue).
    const Case cases[] = {{1.0f, 255, 128, 128}, {0.0f, 0, 128, 128}, {0.5f, 163, 171, 199}};
    for (const Case& c : cases) {
        for (bool nv12 : {false, true}) {
            SCOPED_TRACE(std::to_string(c.depth) + (nv12 ? " to NV12" : " to I420"));
            // The 48 depths are one for each texel of the 8x6 plane.
            const ImageBuffer source =
                Picture(Format::Depth32F,
                        {Upload(DepthPlane{8, 6, std::vector<float>(48, c.depth)}), nullptr, nullptr, nullptr});
            qv::codec::FormatConverterDEPTHToI420GPU toI420;
            qv::codec::FormatConverterDEPTHToNV12GPU toNV12;
            ExpectYuvOf(nv12 ? static_cast<FormatConverter&>(toNV12) : toI420, source, {8, 6}, nv12, c.y, c.u, c.v, 1);
        }
    }
}

// The reverse direction, with neutral chroma throughout. The two mid-grey rows share the input and
// differ in the target's format alone, which separates the shader's decoding from the encoding
// done on writing to an sRGB target.
TEST_F(GLFormatConvertersTest, YuvWhiteBlackAndMidGrey) {
    struct Case {
        const char* name;
        uint8_t y;
        Format target;
        int value;
    };
    // Mid-grey: y = 0.5 with centred chroma is sRGB-decoded to about 0.214 (55), which an sRGB target encodes back.
    const Case cases[] = {{"white", 255, Format::RGBA8, 255},
                          {"black", 0, Format::RGBA8, 0},
                          {"mid-grey", 128, Format::RGBA8, 55},
                          {"mid-grey into sRGB", 128, Format::SRGBA8, 128}};
    for (const Case& c : cases) {
        for (bool nv12 : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (nv12 ? " from NV12" : " from I420"));
            qv::codec::FormatConverterI420ToRGBAGPU fromI420;
            qv::codec::FormatConverterNV12ToRGBAGPU fromNV12;
            // Chroma 128 lies half a step above the exact centre of 127.5, so the channels need
            // not come out quite equal; the tolerance leaves room for that.
            ExpectRgbaOf(nv12 ? static_cast<FormatConverter&>(fromNV12) : fromI420, nv12, c.target, c.y, 128, 128,
                         {c.value, c.value, c.value, 255}, 1);
        }
    }
}

// Covers each combination of size, source format and target layout with a picture that varies
// across its area, which the uniform planes above cannot do: a shifted or wrongly scaled pass
// shows up here.
TEST_F(GLFormatConvertersTest, RgbaToYuvAgainstTheReference) {
    for (Size size : kSizes) {
        for (Format format : {Format::RGBA8, Format::SRGBA8}) {
            for (bool nv12 : {false, true}) {
                SCOPED_TRACE(Name(size) + " " + di::TextureFormatName(format) + (nv12 ? " to NV12" : " to I420"));
                // The bool adds 0 or 1 to the last argument: at 64x48 it is 64 for I420 and 65 for
                // NV12.
                const BytePlane rgba = SmoothPlane(size.width, size.height, 4, size.width + nv12);
                const ImageBuffer source = Picture(format, {Upload(rgba, format), nullptr, nullptr, nullptr});
                const ImagePlanes planes = YuvTargets(size, nv12);
                ImageBuffer target = Picture(nv12 ? Format::NV12 : Format::I420, planes);
                qv::codec::FormatConverterRGBAToI420GPU toI420;
                qv::codec::FormatConverterRGBAToNV12GPU toNV12;
                // Fatal in the test body itself, so a refused conversion ends the test and the
                // remaining combinations are not run.
                ASSERT_TRUE((nv12 ? static_cast<FormatConverter&>(toNV12) : toI420).Convert(source, target));

                const bool srgb = format == Format::SRGBA8;
                const uint32_t w = size.width / 2;
                const uint32_t h = size.height / 2;
                // The third argument picks the first output row, 0 for Y, 1 for U and 2 for V, and
                // the last one says how many channels the pass writes. Luma is drawn at the
                // picture's own size and may be off by 1; chroma, drawn at half size, by 2.
                EXPECT_TRUE(
                    PlaneMatches(Download(planes[0]), RgbaToYuvPass(rgba, srgb, 0, size.width, size.height, 1), 1));
                if (nv12) {
                    // Two channels starting at row 1 give U in red and V in green.
                    EXPECT_TRUE(PlaneMatches(Download(planes[1]), RgbaToYuvPass(rgba, srgb, 1, w, h, 2), 2));
                } else {
                    EXPECT_TRUE(PlaneMatches(Download(planes[1]), RgbaToYuvPass(rgba, srgb, 1, w, h, 1), 2));
                    EXPECT_TRUE(PlaneMatches(Download(planes[2]), RgbaToYuvPass(rgba, srgb, 2, w, h, 1), 2));
                }
            }
        }
    }
}

// The same scheme as the RGBA test, without the sRGB variants, since a depth plane has a single
// format here.
TEST_F(GLFormatConvertersTest, DepthToYuvAgainstTheReference) {
    for (Size size : kSizes) {
        for (bool nv12 : {false, true}) {
            SCOPED_TRACE(Name(size) + (nv12 ? " to NV12" : " to I420"));
            // The last argument is the height plus 0 or 1, so 48 or 49 at 64x48.
            const DepthPlane depth = SmoothDepths(size.width, size.height, size.height + nv12);
            const ImageBuffer source = Picture(Format::Depth32F, {Upload(depth), nullptr, nullptr, nullptr});
            const ImagePlanes planes = YuvTargets(size, nv12);
            ImageBuffer target = Picture(nv12 ? Format::NV12 : Format::I420, planes);
            qv::codec::FormatConverterDEPTHToI420GPU toI420;
            qv::codec::FormatConverterDEPTHToNV12GPU toNV12;
            ASSERT_TRUE((nv12 ? static_cast<FormatConverter&>(toNV12) : toI420).Convert(source, target));

            const uint32_t w = size.width / 2;
            const uint32_t h = size.height / 2;
            EXPECT_TRUE(PlaneMatches(Download(planes[0]), DepthToYuvPass(depth, 0, size.width, size.height, 1), 1));
            if (nv12) {
                // One reference pass with two channels stands for the NV12 plane, where I420 takes
                // two passes with one channel each.
                EXPECT_TRUE(PlaneMatches(Download(planes[1]), DepthToYuvPass(depth, 1, w, h, 2), 2));
            } else {
                EXPECT_TRUE(PlaneMatches(Download(planes[1]), DepthToYuvPass(depth, 1, w, h, 1), 2));
                // The V plane takes the V row, not U's.
                EXPECT_TRUE(PlaneMatches(Download(planes[2]), DepthToYuvPass(depth, 2, w, h, 1), 2));
            }
        }
    }
}

// Both layouts carry the same picture, so the I420 and NV12 converters are held to the same luma
// and chroma values. The source planes are uploaded once per size and read again for the second
// target format.
TEST_F(GLFormatConvertersTest, YuvToRgbaAgainstTheReference) {
    for (Size size : kSizes) {
        const uint32_t w = size.width / 2;
        const uint32_t h = size.height / 2;
        const BytePlane y = SmoothPlane(size.width, size.height, 1, 3);
        const BytePlane u = SmoothPlane(w, h, 1, 4);
        const BytePlane v = SmoothPlane(w, h, 1, 5);
        BytePlane uv{w, h, 2, {}};
        // U and V have the same size, so one index serves both: chroma texel i goes to bytes 2i
        // (U) and 2i + 1 (V).
        for (size_t i = 0; i < u.bytes.size(); ++i) {
            uv.bytes.push_back(u.bytes[i]);
            uv.bytes.push_back(v.bytes[i]);
        }
        const ImageBuffer i420 =
            Picture(Format::I420, {Upload(y, Format::R8), Upload(u, Format::R8), Upload(v, Format::R8), nullptr});
        const ImageBuffer nv12 =
            Picture(Format::NV12, {Upload(y, Format::R8), Upload(uv, Format::RG8), nullptr, nullptr});
        for (Format format : {Format::RGBA8, Format::SRGBA8}) {
            SCOPED_TRACE(Name(size) + " into " + di::TextureFormatName(format));
            const bool srgb = format == Format::SRGBA8;
            auto fromI420 = Target(size.width, size.height, format);
            auto fromNV12 = Target(size.width, size.height, format);
            ImageBuffer i420Target = Picture(format, {fromI420, nullptr, nullptr, nullptr});
            ImageBuffer nv12Target = Picture(format, {fromNV12, nullptr, nullptr, nullptr});
            qv::codec::FormatConverterI420ToRGBAGPU i420Converter;
            qv::codec::FormatConverterNV12ToRGBAGPU nv12Converter;
            ASSERT_TRUE(i420Converter.Convert(i420, i420Target));
            ASSERT_TRUE(nv12Converter.Convert(nv12, nv12Target));
            // The result is compared with a range and not with a single value per texel, because
            // half-size chroma has to be spread over the full-size picture. The range is widened
            // by 1 for rounding.
            EXPECT_TRUE(PlaneWithin(Download(fromI420), ChromaRange(y, u, &v, srgb), 1));
            // A null V plane tells ChromaRange that the second argument already holds both chroma
            // channels.
            EXPECT_TRUE(PlaneWithin(Download(fromNV12), ChromaRange(y, uv, nullptr, srgb), 1));
        }
    }
}

// The two passes need different viewports. A Y pass left at the chroma size of 640x480 would cover
// a quarter of the 1280x960 plane and leave the rest at zero, which the uniform check on Y would
// catch.
TEST_F(GLFormatConvertersTest, NV12PassesRenderAtTheirPlanesSizesWithUInRedAndVInGreen) {
    // Pure red: Y 0.2126, U 0.40009, V above 1 (limited by the 8-bit target).
    const ImageBuffer source =
        Picture(Format::RGBA8, {Upload(UniformPlane(1280, 960, {255, 0, 0, 255}), Format::RGBA8)});
    const ImagePlanes planes = YuvTargets({1280, 960}, true);
    ImageBuffer target = Picture(Format::NV12, planes);
    qv::codec::FormatConverterRGBAToNV12GPU converter;
    ASSERT_TRUE(converter.Convert(source, target));
    const BytePlane y = Download(planes[0]);
    const BytePlane uv = Download(planes[1]);
    EXPECT_EQ(uv.width, 640u);
    EXPECT_EQ(uv.height, 480u);
    // 0.2126 * 255 is about 54.
    EXPECT_TRUE(PlaneIs(y, {54}, 1));
    // 0.40009 * 255 is about 102, and a V above 1 is stored as 255. Exchanged channels would read
    // 255, 102.
    EXPECT_TRUE(PlaneIs(uv, {102, 255}, 1));
    // The converter leaves the description of the target as it was.
    EXPECT_EQ(target.format, Format::NV12);
    EXPECT_EQ(target.width, 1280u);
    // The pitch equals the UV plane's width in texels; at two bytes per texel a row of it holds
    // 1280 bytes.
    EXPECT_EQ(target.pitches[1], 640u);
}

TEST_F(GLFormatConvertersTest, ToRgbaFillsOnlyTargetPlaneZero) {
    const ImageBuffer source = Picture(
        Format::I420, {Upload(UniformPlane(4, 4, {255}), Format::R8), Upload(UniformPlane(2, 2, {128}), Format::R8),
                       Upload(UniformPlane(2, 2, {128}), Format::R8), nullptr});
    // Random content makes a stray draw or clear visible, which a zero-filled plane could hide.
    const BytePlane untouched = RandomPlane(4, 4, 4, 9);
    ImagePlanes planes{Target(4, 4, Format::RGBA8), Upload(untouched, Format::RGBA8), Upload(untouched, Format::RGBA8),
                       Upload(untouched, Format::RGBA8)};
    ImageBuffer target = Picture(Format::RGBA8, planes);
    qv::codec::FormatConverterI420ToRGBAGPU converter;
    ASSERT_TRUE(converter.Convert(source, target));
    EXPECT_TRUE(PlaneIs(Download(planes[0]), {255, 255, 255, 255}, 1));
    // Compared byte for byte without a tolerance, because these planes must not be written at all.
    for (int plane = 1; plane < 4; ++plane) {
        EXPECT_EQ(Download(planes[plane]).bytes, untouched.bytes) << "plane " << plane;
    }
}

// A BGRA8 surface over memory that Vulkan exports stores red and blue swapped in its OpenGL texture, which only
// sampling sees through (a swizzle): a converter reads it as the colour it holds, and refuses it as a target, whose
// framebuffer would write red and blue exchanged, leaving it as it was.
TEST_F(GLFormatConvertersTest, ABgraSurfaceOverVulkanMemoryIsReadButNotDrawnInto) {
    const auto shared = context_->CreateSurfaceResourceFromExternalMemory(4, 4, Format::BGRA8, 1, 0, 0, 0);
    ASSERT_NE(shared, nullptr);
    // This surface was not made through the Surface helper, so it is added to the fixture's list
    // by hand.
    surfaces_.push_back(shared);
    // Red tells the two channel orders apart, as white or grey could not: read as blue, it would
    // give a Y of about 0.0722 * 255 = 18 where red gives 54.
    const BytePlane red = UniformPlane(4, 4, {255, 0, 0, 255});
    auto upload = context_->CreateTextureUploadTask();
    ASSERT_TRUE(upload->Upload(shared, red.bytes.data(), Format::RGBA8));
    (void)upload->Release();

    qv::codec::FormatConverterRGBAToI420GPU toYuv;
    const ImagePlanes fromShared = YuvTargets({4, 4}, false);
    ImageBuffer sharedYuv = Picture(Format::I420, fromShared);
    // The picture is described as RGBA8 although its surface was created as BGRA8. The shader sees
    // the colours in RGBA order through the swizzle, so this description suits the converter.
    ASSERT_TRUE(toYuv.Convert(Picture(Format::RGBA8, {shared, nullptr, nullptr, nullptr}), sharedYuv));
    const ImagePlanes fromOwn = YuvTargets({4, 4}, false);
    ImageBuffer ownYuv = Picture(Format::I420, fromOwn);
    ASSERT_TRUE(toYuv.Convert(Picture(Format::RGBA8, {Upload(red, Format::RGBA8), nullptr, nullptr, nullptr}), ownYuv));
    for (int plane = 0; plane < 3; ++plane) {
        // An ordinary surface with the same red serves as the reference, so the planes must match
        // exactly and no expected values are written down.
        EXPECT_EQ(Download(fromShared[plane]).bytes, Download(fromOwn[plane]).bytes) << "plane " << plane;
    }

    // Taken before the refused conversion, so the last check can show that the surface was left
    // alone. The source below is white and would have changed the red.
    const std::vector<uint8_t> before = Download(shared).bytes;
    const ImageBuffer white = Picture(
        Format::I420, {Upload(UniformPlane(4, 4, {255}), Format::R8), Upload(UniformPlane(2, 2, {128}), Format::R8),
                       Upload(UniformPlane(2, 2, {128}), Format::R8), nullptr});
    ImageBuffer target = Picture(Format::RGBA8, {shared, nullptr, nullptr, nullptr});
    qvtest::LogCapture log;
    qv::codec::FormatConverterI420ToRGBAGPU toRgba;
    // The refusal has to come back as false with an error in the log; the target's own
    // description, RGBA8, does not give the swapped storage away.
    EXPECT_FALSE(toRgba.Convert(white, target));
    EXPECT_TRUE(log.Has(kLogLevelError,
                        "FormatConverterI420ToRGBAGPU: plane 0 of the target picture stores red and "
                        "blue swapped and cannot be drawn into"))
        << log.Dump();
    EXPECT_EQ(Download(shared).bytes, before);
}

// Each case breaks one requirement and leaves the rest valid, then looks for the message and for
// an untouched Y plane.
TEST_F(GLFormatConvertersTest, APictureWithoutANamedPlaneIsRefusedAndNothingIsDrawn) {
    const BytePlane rgba = UniformPlane(4, 4, {255, 255, 255, 255});
    const ImageBuffer source = Picture(Format::RGBA8, {Upload(rgba, Format::RGBA8), nullptr, nullptr, nullptr});
    std::vector<uint8_t> host(24);
    ImageBuffer hostSource;
    qv::codec::InitImageBufferWithHostMemory(hostSource, 4, 4, Format::RGBA8, host.data());

    struct Case {
        const char* name;
        // A function and not a finished picture, because every case gets its own zero-filled
        // planes inside the loop.
        std::function<ImageBuffer(ImagePlanes)> target;
        const ImageBuffer* source;
        const char* message;
    };
    const Case cases[] = {
        {"host source", [](ImagePlanes p) { return Picture(Format::I420, p); }, &hostSource,
         "FormatConverterRGBAToI420GPU: the source picture is not on the GPU"},
        {"no V plane",
         [](ImagePlanes p) {
             return Picture(Format::I420, {p[0], p[1], nullptr, nullptr});
         },
         &source, "FormatConverterRGBAToI420GPU: the target picture has no plane 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::LogCapture log;
        const ImagePlanes planes = YuvTargets({4, 4}, false);
        ImageBuffer target = c.target(planes);
        qv::codec::FormatConverterRGBAToI420GPU converter;
        EXPECT_FALSE(converter.Convert(*c.source, target));
        EXPECT_TRUE(log.Has(kLogLevelError, c.message)) << log.Dump();
        // The Y plane is present and drawable in both cases, so a zero here shows that all planes
        // are checked before the first pass. With the white source, an early Y pass would have
        // left 255.
        EXPECT_TRUE(PlaneIs(Download(planes[0]), {0})) << "the Y pass was drawn";
    }

    // A Vulkan or other surface is no OpenGL texture.
    qvtest::LogCapture log;
    auto stub = StubSurface::Make(2, 2);
    ImageBuffer target = Picture(Format::I420, YuvTargets({4, 4}, false));
    // Swapped in after the picture was described from real surfaces, so its format, size and
    // pitches stay valid and the kind of surface is the sole reason to refuse it.
    target.surfaces[1] = stub;
    qv::codec::FormatConverterRGBAToI420GPU converter;
    EXPECT_FALSE(converter.Convert(source, target));
    EXPECT_TRUE(log.Has(kLogLevelError, "FormatConverterRGBAToI420GPU takes OpenGL surfaces only")) << log.Dump();
}

// Convert is called without a separate initialisation, so the first call has to make the program
// itself and the second has to find it ready.
TEST_F(GLFormatConvertersTest, FramesAfterTheFirstReuseTheProgram) {
    const ImageBuffer source =
        Picture(Format::RGBA8, {Upload(UniformPlane(4, 4, {255, 255, 255, 255}), Format::RGBA8)});
    ImageBuffer target = Picture(Format::I420, YuvTargets({4, 4}, false));
    qv::codec::FormatConverterRGBAToI420GPU converter;
    ASSERT_TRUE(converter.Convert(source, target));
    const GLuint program = converter.GetProgram();
    EXPECT_NE(program, 0u);
    ASSERT_TRUE(converter.Convert(source, target));
    // The same name after the second frame means that the program was neither rebuilt nor replaced
    // between the two calls.
    EXPECT_EQ(converter.GetProgram(), program);
    converter.Release();
}

}  // namespace
