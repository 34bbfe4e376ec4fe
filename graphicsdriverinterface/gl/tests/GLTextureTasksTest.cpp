// The OpenGL texture tasks: exact transfers at odd sizes in every format, conversion between transfer formats,
// uploads into immutable textures, and clears on both of the OpenGL paths (run again at OpenGL 4.1 and 4.3).
#include <cstring>
#include <string>
#include <vector>

#include "graphicsdriverinterface/gl/GLTextureTasks.h"
#include "graphicsdriverinterface/gl/testing/GLTestSupport.h"
#include "logging/testing/LogCapture.h"

namespace {

using qvtest::GLDriverTest;
namespace di = qv::graphics::DriverInterface;

// Each download buffer gets 64 extra bytes, so a write that runs up to that far past the end still
// lands in memory the test owns and shows up as a changed byte.
constexpr size_t kGuardBytes = 64;
constexpr uint8_t kGuard = 0xE7;

// Depth texels that survive the round trip: small multiples of 1/64 in [0, 1].
std::vector<uint8_t> DepthPattern(size_t texels) {
    std::vector<uint8_t> bytes(texels * sizeof(float));
    for (size_t i = 0; i < texels; ++i) {
        // The index wraps at 65, so the values run from 0/64 = 0 to 64/64 = 1 and then start
        // again: texel 16 holds 0.25 and texel 65 holds 0. Dividing by a power of two is exact in
        // a float, which is why the test can compare the bytes.
        const float value = static_cast<float>(i % 65) / 64.0f;
        std::memcpy(bytes.data() + i * sizeof(float), &value, sizeof(float));
    }
    return bytes;
}

class GLTextureTasksTest : public GLDriverTest {
protected:
    void SetUp() override {
        GLDriverTest::SetUp();
        // The tasks come from context_, so they are made only after the base class has done its
        // set-up.
        upload_ = context_->CreateTextureUploadTask();
        download_ = context_->CreateTextureDownloadTask();
    }
    void TearDown() override {
        // Both tasks are released before the base class tears down, while the context they came
        // from is still in place. A release that answers false fails the test that was running.
        EXPECT_TRUE(upload_->Release());
        EXPECT_TRUE(download_->Release());
        GLDriverTest::TearDown();
    }

    // A download of exactly `size` bytes in the format, followed by guard bytes that must stay as they were.
    std::vector<uint8_t> Download(const std::shared_ptr<di::SurfaceResource>& surface, size_t size,
                                  di::TextureFormat format) {
        std::vector<uint8_t> buffer(size + kGuardBytes, kGuard);
        // The checks here are EXPECT, since the fatal ASSERT macros cannot be used in a function
        // that returns a value. After a failed download the caller still gets a buffer of the
        // right size to compare.
        EXPECT_TRUE(download_->Download(surface, buffer.data(), format));
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + static_cast<long>(size), buffer.end()),
                  std::vector<uint8_t>(kGuardBytes, kGuard))
            << "the download wrote past " << size << " bytes";
        // The guard is cut off again so that callers can compare the whole vector with the
        // expected texels.
        buffer.resize(size);
        return buffer;
    }

    std::shared_ptr<di::TextureUploadTask> upload_;
    std::shared_ptr<di::TextureDownloadTask> download_;
};

TEST_F(GLTextureTasksTest, UploadThenDownloadIsExactForEveryFormatAtOddSizes) {
    const di::TextureFormat formats[] = {di::TextureFormat::RGBA8,  di::TextureFormat::R8,
                                         di::TextureFormat::RG8,    di::TextureFormat::BGRA8,
                                         di::TextureFormat::SRGBA8, di::TextureFormat::Depth32F};
    struct Size {
        uint32_t width, height, layers;
    };
    // The odd widths give rows that are no multiple of four bytes: 37 texels of R8 take 37 bytes
    // where an alignment of 4 would make it 40, and 3 texels of RG8 take 6 where it would make 8.
    // The sizes with 3 and 2 layers also show a transfer that stops after the first layer.
    const Size sizes[] = {{37, 5, 1}, {33, 17, 3}, {1, 1, 1}, {3, 2, 2}};
    for (di::TextureFormat format : formats) {
        for (const Size& size : sizes) {
            SCOPED_TRACE(std::string(di::TextureFormatName(format)) + " " + std::to_string(size.width) + "x" +
                         std::to_string(size.height) + "x" + std::to_string(size.layers));
            auto surface = Surface(size.width, size.height, format, size.layers);
            ASSERT_NE(surface, nullptr);
            const size_t bytes = surface->GetSize();
            // The size must be tightly packed, for example 33 x 17 x 3 texels of RGBA8 at 4 bytes
            // are 6732 bytes. It is asserted because the upload source and the download buffer are
            // both sized from it.
            ASSERT_EQ(bytes, size_t{size.width} * size.height * size.layers * di::BytesPerTexel(format));
            // Arbitrary bytes read as floats could be NaN or lie outside [0, 1] and need not come
            // back bit for bit, so depth has a pattern of its own.
            const std::vector<uint8_t> texels = format == di::TextureFormat::Depth32F
                                                    ? DepthPattern(bytes / sizeof(float))
                                                    : qvtest::PatternBytes(bytes, static_cast<uint8_t>(format));
            // The source is read exactly: a buffer of `bytes` followed by unreadable guard bytes would fault; a
            // row alignment of 4 would read past the end of odd R8 and RG8 rows.
            ASSERT_TRUE(upload_->Upload(surface, texels.data(), format));
            EXPECT_EQ(Download(surface, bytes, format), texels);
        }
    }
}

TEST_F(GLTextureTasksTest, TransferFormatsConvert) {
    auto surface = Surface(3, 2, di::TextureFormat::RGBA8);
    const std::vector<uint8_t> rgba = qvtest::PatternBytes(24);
    std::vector<uint8_t> bgra = rgba;
    // Each step covers one four-byte texel and swaps its bytes 0 and 2; green and alpha stay where
    // they are.
    for (size_t i = 0; i < bgra.size(); i += 4) {
        std::swap(bgra[i], bgra[i + 2]);
    }
    ASSERT_TRUE(upload_->Upload(surface, rgba.data(), di::TextureFormat::RGBA8));
    EXPECT_EQ(Download(surface, 24, di::TextureFormat::BGRA8), bgra) << "red and blue swap";

    // The opposite direction: here the upload has to reorder the channels, while above it was the
    // download.
    ASSERT_TRUE(upload_->Upload(surface, bgra.data(), di::TextureFormat::BGRA8));
    EXPECT_EQ(Download(surface, 24, di::TextureFormat::RGBA8), rgba);

    std::vector<uint8_t> red(6);
    for (size_t i = 0; i < red.size(); ++i) {
        // An R8 download of an RGBA surface keeps one byte per texel, so the six expected values
        // are bytes 0, 4, 8 and so on up to 20.
        red[i] = rgba[i * 4];
    }
    EXPECT_EQ(Download(surface, 6, di::TextureFormat::R8), red);
}

TEST_F(GLTextureTasksTest, TransfersWithoutTexelFormatAreRefused) {
    auto surface = Surface(2, 2, di::TextureFormat::RGBA8);
    std::vector<uint8_t> buffer(64, kGuard);
    for (int32_t format : {6, 7, 8, -1, 99}) {
        EXPECT_FALSE(download_->Download(surface, buffer.data(), static_cast<di::TextureFormat>(format))) << format;
        EXPECT_FALSE(upload_->Upload(surface, buffer.data(), static_cast<di::TextureFormat>(format))) << format;
    }
    // A refusal has to come before anything is written, so the buffer handed to every refused
    // download still holds only the guard value.
    EXPECT_EQ(buffer, std::vector<uint8_t>(64, kGuard));
}

TEST_F(GLTextureTasksTest, UploadKeepsTheStorageOfImmutableTextures) {
    // The loader leaves the pointer null where the context lacks the function, and calling it
    // would crash, so the check comes first.
    if (glad_glTexStorage2D == nullptr) {
        GTEST_SKIP() << "no immutable textures before OpenGL 4.2";
    }
    // Like a texture over imported memory: its storage cannot be specified again.
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_RG8, 13, 3);
    glBindTexture(GL_TEXTURE_2D, 0);
    // No format is passed in, so the surface has to learn from the texture itself that it is RG8.
    auto surface = context_->CreateSurfaceResourceFromNative(&texture, 13, 3);
    surfaces_.push_back(surface);
    ASSERT_EQ(surface->GetFormat(), di::TextureFormat::RG8);

    const std::vector<uint8_t> texels = qvtest::PatternBytes(surface->GetSize(), 9);
    ASSERT_TRUE(upload_->Upload(surface, texels.data(), di::TextureFormat::RG8));
    // Specifying the storage of an immutable texture again raises GL_INVALID_OPERATION, which
    // would be waiting here.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(Download(surface, texels.size(), di::TextureFormat::RG8), texels);
}

TEST_F(GLTextureTasksTest, TransfersLeaveTheCallersPixelStateAsItWas) {
    auto surface = Surface(5, 3, di::TextureFormat::R8);
    const std::vector<uint8_t> texels = qvtest::PatternBytes(15, 2);
    // A pixel buffer bound by the caller must not take the host pointer for an offset.
    GLuint buffers[2] = {};
    glGenBuffers(2, buffers);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffers[0]);
    glBufferData(GL_PIXEL_UNPACK_BUFFER, 4096, nullptr, GL_STREAM_DRAW);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, buffers[1]);
    glBufferData(GL_PIXEL_PACK_BUFFER, 4096, nullptr, GL_STREAM_READ);
    // None of these four values is the OpenGL default, and each would disturb a tightly packed
    // transfer. With a row length of 9 and an alignment of 8, the second row would be read from
    // byte 16 of a 15-byte source; with one skipped row and an alignment of 2, the download would
    // start at byte 6. The exact round trip below therefore needs the tasks to set their own
    // values.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
    glPixelStorei(GL_PACK_ALIGNMENT, 2);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 9);
    glPixelStorei(GL_PACK_SKIP_ROWS, 1);

    ASSERT_TRUE(upload_->Upload(surface, texels.data(), di::TextureFormat::R8));
    std::vector<uint8_t> seen(15);
    ASSERT_TRUE(download_->Download(surface, seen.data(), di::TextureFormat::R8));
    EXPECT_EQ(seen, texels);

    GLint value = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &value);
    EXPECT_EQ(value, 8);
    glGetIntegerv(GL_PACK_ALIGNMENT, &value);
    EXPECT_EQ(value, 2);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &value);
    EXPECT_EQ(value, 9);
    glGetIntegerv(GL_PACK_SKIP_ROWS, &value);
    EXPECT_EQ(value, 1);
    glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &value);
    EXPECT_EQ(static_cast<GLuint>(value), buffers[0]);
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &value);
    EXPECT_EQ(static_cast<GLuint>(value), buffers[1]);

    // Back to the OpenGL defaults, so that whatever still runs in this context does not inherit
    // the odd values.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_SKIP_ROWS, 0);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glDeleteBuffers(2, buffers);
}

TEST_F(GLTextureTasksTest, ClearsEveryLayerToAllFourComponentsOnEitherPath) {
    auto clear = context_->CreateTextureClearTask();
    // A cast to a reference throws when the task is of another type. The reference points into the
    // object that clear owns, so it is valid only as long as clear is.
    auto& glClear = dynamic_cast<di::GLTextureClearTask&>(*clear);
    const bool clearTexImage = Version() >= 44;
    EXPECT_EQ(glClear.UsesClearTexImage(), clearTexImage);
    EXPECT_EQ(glClear.GetFramebuffer() != 0, !clearTexImage) << "a framebuffer only below OpenGL 4.4";

    // A framebuffer bound by the caller is bound again afterwards.
    GLuint framebuffers[2] = {};
    glGenFramebuffers(2, framebuffers);
    // Draw and read get different framebuffers, so a task that restores one name to both targets
    // is caught.
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffers[0]);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffers[1]);

    struct Case {
        di::TextureFormat format;
        uint32_t layers;
        std::vector<uint8_t> texel;  // in the surface's own format
    };
    // 0.2, 0.4 and 0.6 of 255 are 51, 102 and 153; alpha 0 must stay 0.
    const Case cases[] = {
        {di::TextureFormat::RGBA8, 1, {51, 102, 153, 0}}, {di::TextureFormat::RGBA8, 3, {51, 102, 153, 0}},
        {di::TextureFormat::BGRA8, 2, {153, 102, 51, 0}}, {di::TextureFormat::R8, 2, {51}},
        {di::TextureFormat::RG8, 1, {51, 102}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(di::TextureFormatName(c.format)) + " x" + std::to_string(c.layers));
        auto surface = Surface(7, 3, c.format, c.layers);
        ASSERT_TRUE(clear->Clear(surface, 0.2f, 0.4f, 0.6f, 0.0f));
        std::vector<uint8_t> expected;
        // The download covers all layers, so for RGBA8 with three layers 7 x 3 x 3 = 63 texels are
        // compared, or 252 bytes.
        for (size_t i = 0; i < size_t{7} * 3 * c.layers; ++i) {
            expected.insert(expected.end(), c.texel.begin(), c.texel.end());
        }
        EXPECT_EQ(Download(surface, surface->GetSize(), c.format), expected);
    }

    auto depth = Surface(4, 4, di::TextureFormat::Depth32F, 2);
    ASSERT_TRUE(clear->Clear(depth, 0.25f, 0.0f, 0.0f, 0.0f));
    const std::vector<uint8_t> texels = Download(depth, depth->GetSize(), di::TextureFormat::Depth32F);
    std::vector<float> depths(texels.size() / sizeof(float));
    std::memcpy(depths.data(), texels.data(), texels.size());
    // 4 x 4 x 2 layers make 32 depths, and 0.25 is exact in a float, so equality holds without a
    // tolerance.
    EXPECT_EQ(depths, std::vector<float>(32, 0.25f)) << "a depth surface takes red as its depth";

    GLint binding = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &binding);
    EXPECT_EQ(static_cast<GLuint>(binding), framebuffers[0]);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &binding);
    EXPECT_EQ(static_cast<GLuint>(binding), framebuffers[1]);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(2, framebuffers);

    // The name is read before the release, because the task answers 0 afterwards. On the path
    // without a framebuffer it is 0 already and there is nothing to look up.
    const GLuint framebuffer = glClear.GetFramebuffer();
    EXPECT_TRUE(clear->Release());
    EXPECT_EQ(glClear.GetFramebuffer(), 0u);
    if (framebuffer != 0) {
        EXPECT_FALSE(glIsFramebuffer(framebuffer));
    }
}

// A surface of no API at all.
class ForeignSurface : public di::SurfaceResource {
public:
    // The answers describe a plausible 1x1 RGBA8 surface of four bytes with a nonzero handle, so
    // that no empty size or null handle gives a task another reason to refuse it.
    uint64_t GetNativeHandle() const override { return 1; }
    bool Release() override { return true; }
    bool CopyFrom(std::shared_ptr<di::SurfaceResource>, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                  uint32_t, uint32_t, uint32_t) override {
        return false;
    }
    uint32_t GetWidth() const override { return 1; }
    uint32_t GetHeight() const override { return 1; }
    uint32_t GetLayers() const override { return 1; }
    uint64_t GetSize() const override { return 4; }
    di::TextureFormat GetFormat() const override { return di::TextureFormat::RGBA8; }
    uint32_t GetNativeFormat() const override { return 0; }
    std::shared_ptr<di::ExternalMemory> GetExternalMemory() const override { return {}; }
};

TEST_F(GLTextureTasksTest, SurfacesOfAnotherApiAreRefused) {
    auto foreign = std::make_shared<ForeignSurface>();
    // The copies below ask for one texel at the origin, which fits this surface, so the source is
    // what gets refused.
    auto own = Surface(1, 1, di::TextureFormat::RGBA8);
    auto clear = context_->CreateTextureClearTask();
    uint8_t texel[4] = {};
    qvtest::LogCapture log;
    EXPECT_FALSE(clear->Clear(foreign, 1, 1, 1, 1));
    EXPECT_FALSE(download_->Download(foreign, texel, di::TextureFormat::RGBA8));
    EXPECT_FALSE(upload_->Upload(foreign, texel, di::TextureFormat::RGBA8));
    EXPECT_FALSE(own->CopyFrom(foreign, 0, 0, 0, 0, 0, 0, 1, 1, 1));
    EXPECT_FALSE(own->CopyFrom(nullptr, 0, 0, 0, 0, 0, 0, 1, 1, 1));
    // The whole list is compared, so each refusal logs exactly one message, in the order of the
    // calls. A null source gives the same message as a foreign one, hence the repeated last entry.
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{"Clear takes OpenGL surfaces only", "Download takes OpenGL surfaces only",
                                        "Upload takes OpenGL surfaces only", "CopyFrom takes OpenGL surfaces only",
                                        "CopyFrom takes OpenGL surfaces only"}));
    (void)clear->Release();
}

}  // namespace
