// OpenGL surfaces over memory that Vulkan exports: texels written through one API read through the other, in this
// process and in a child process that imports by token; what a peer claims is checked before the import; nothing is
// leaked per shared surface.
#include <algorithm>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <sys/mman.h>
#include <tuple>
#include <unistd.h>

#include <gtest/gtest.h>

#include "graphicsdriverinterface/gl/GLExternalVkMemory.h"
#include "graphicsdriverinterface/gl/testing/GLTestSupport.h"
#include "graphicsdriverinterface/gl/tests/PlaneTextureOwner.h"
#include "graphicsdriverinterface/gl/tests/SharingPeerProcess.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDevice.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContext.h"
#include "graphicsdriverinterface/vulkan/VulkanSurfaceResource.h"
#include "graphicshelpers/glutils/TexturedQuad.h"
#include "graphicshelpers/vkruntimeloader/testing/EntryPointStubs.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/TestFiles.h"
#include "logging/testing/Wait.h"
#include "shared/utils/HandleBroker.h"

namespace {

namespace di = qv::graphics::DriverInterface;
using qvtest::Arguments;
using qvtest::Describe;
using qvtest::PatternBytes;
using qvtest::PeerProcess;

struct SharedCase {
    di::TextureFormat format;
    uint32_t width;
    uint32_t height;
    uint32_t layers;
};

const SharedCase kCases[] = {
    {di::TextureFormat::RGBA8, 64, 48, 1}, {di::TextureFormat::R8, 37, 5, 1},     {di::TextureFormat::RG8, 33, 17, 1},
    {di::TextureFormat::RGBA8, 40, 30, 3}, {di::TextureFormat::BGRA8, 24, 10, 1}, {di::TextureFormat::BGRA8, 12, 6, 2},
};

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char digits[3];
    for (uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

// A bounded wait tried again on a loaded machine: a failed wait consumes nothing, so trying again is safe.
bool PatientWait(di::ExternalMemory& memory) {
    for (int attempt = 0; attempt < 30; ++attempt) {
        if (memory.WaitSemaphore()) {
            return true;
        }
    }
    return false;
}

class GLVulkanSharingTest : public qvtest::GLDriverTest {
protected:
    // A shared surface released at the end of the test (before the context).
    std::shared_ptr<di::SurfaceResource> Shared(const SharedCase& c, di::ExternalHandle memory = 0,
                                                di::ExternalHandle semaphore = 0, uint64_t size = 0) {
        auto surface = context_->CreateSurfaceResourceFromExternalMemory(c.width, c.height, c.format, c.layers, memory,
                                                                         semaphore, size);
        if (surface) {
            surfaces_.push_back(surface);
        }
        return surface;
    }

    static std::shared_ptr<di::GLExternalVkMemory> MemoryOf(const std::shared_ptr<di::SurfaceResource>& surface) {
        return std::dynamic_pointer_cast<di::GLExternalVkMemory>(surface->GetExternalMemory());
    }

    std::vector<uint8_t> DownloadGL(const std::shared_ptr<di::SurfaceResource>& surface) {
        std::vector<uint8_t> texels(surface->GetSize());
        auto task = context_->CreateTextureDownloadTask();
        EXPECT_TRUE(task->Download(surface, texels.data(), surface->GetFormat()));
        (void)task->Release();
        return texels;
    }

    // Vulkan writes the texels and signals the shared semaphore when its submission is done; this waits for it.
    static bool WriteThroughVulkan(const std::shared_ptr<di::GLExternalVkMemory>& memory,
                                   const std::shared_ptr<di::VulkanSurfaceResource>& vulkanSurface,
                                   const std::vector<uint8_t>& texels, di::TextureFormat format) {
        const auto vulkan = vulkanSurface->GetCreatingContext();
        auto upload = vulkan->CreateTextureUploadTask();
        const bool uploaded = upload->Upload(vulkanSurface, texels.data(), format);
        (void)upload->Release();
        if (!uploaded) {
            return false;
        }
        vulkan->AddSignalSemaphore(memory->GetVulkanSemaphore());
        return vulkan->Flush({}, {}) && memory->WaitSemaphore();
    }

    void UploadGL(const std::shared_ptr<di::SurfaceResource>& surface, const std::vector<uint8_t>& texels) {
        auto task = context_->CreateTextureUploadTask();
        EXPECT_TRUE(task->Upload(surface, texels.data(), surface->GetFormat()));
        (void)task->Release();
    }
};

TEST_F(GLVulkanSharingTest, TexelsWrittenThroughOneApiReadThroughTheOther) {
    for (const SharedCase& c : kCases) {
        SCOPED_TRACE(testing::Message() << di::TextureFormatName(c.format) << " " << c.width << "x" << c.height << "x"
                                        << c.layers);
        auto surface = Shared(c);
        ASSERT_TRUE(surface);
        auto memory = MemoryOf(surface);
        ASSERT_TRUE(memory);
        EXPECT_NE(memory->GetMemoryHandle(), 0u);
        EXPECT_NE(memory->GetSemaphoreHandle(), 0u);
        EXPECT_GE(memory->GetMemorySize(), surface->GetSize());
        auto vulkanSurface = std::dynamic_pointer_cast<di::VulkanSurfaceResource>(memory->GetVulkanSurface());
        ASSERT_TRUE(vulkanSurface);
        EXPECT_EQ(vulkanSurface->GetAllocationSize(), memory->GetMemorySize());
        const auto vulkan = vulkanSurface->GetCreatingContext();
        ASSERT_TRUE(vulkan->MakeCurrent());

        // OpenGL writes and signals; Vulkan's next submission waits for the signal, then reads.
        const std::vector<uint8_t> fromGL = PatternBytes(surface->GetSize(), 3);
        UploadGL(surface, fromGL);
        ASSERT_TRUE(memory->SignalSemaphore());
        vulkan->AddWaitSemaphore(memory->GetVulkanSemaphore());
        std::vector<uint8_t> readByVulkan(surface->GetSize());
        auto download = vulkan->CreateTextureDownloadTask();
        ASSERT_TRUE(download->Download(vulkanSurface, readByVulkan.data(), c.format));
        (void)download->Release();
        EXPECT_EQ(readByVulkan, fromGL);

        // Vulkan writes and signals when its submission is done; OpenGL waits, then reads.
        const std::vector<uint8_t> fromVulkan = PatternBytes(surface->GetSize(), 101);
        ASSERT_TRUE(WriteThroughVulkan(memory, vulkanSurface, fromVulkan, c.format));
        EXPECT_EQ(DownloadGL(surface), fromVulkan);
    }
}

// The texels of a BGRA8 surface with blue in byte 0, as Vulkan lays them out.
std::vector<uint8_t> Bgra(size_t texels, uint8_t blue, uint8_t green, uint8_t red, uint8_t alpha) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < texels; ++i) {
        bytes.insert(bytes.end(), {blue, green, red, alpha});
    }
    return bytes;
}

// Draws the texture, sampled texel for texel, over all of a one-layer target surface.
void DrawSampled(GLuint texture, const di::SurfaceResource& target) {
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, 0);
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                           static_cast<GLuint>(target.GetNativeHandle()), 0);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    glViewport(0, 0, static_cast<GLsizei>(target.GetWidth()), static_cast<GLsizei>(target.GetHeight()));
    {
        qv::TexturedQuad quad;
        quad.SetTexture(texture);
        quad.Draw();
        quad.ReleaseGLObjects();
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
}

// Vulkan's B8G8R8A8 image and the OpenGL texture over the same memory show the same colour on each OpenGL path:
// sampling, transfers, clears and copies to and from OpenGL's own BGRA8 surfaces (which store RGBA).
TEST_F(GLVulkanSharingTest, BGRA8ShowsTheSameColourThroughEveryOpenGLPath) {
    for (uint32_t layers : {1u, 2u}) {
        SCOPED_TRACE(testing::Message() << layers << " layers");
        const SharedCase c{di::TextureFormat::BGRA8, 6, 4, layers};
        auto shared = Shared(c);
        ASSERT_TRUE(shared);
        auto memory = MemoryOf(shared);
        auto vulkanSurface = std::dynamic_pointer_cast<di::VulkanSurfaceResource>(memory->GetVulkanSurface());
        ASSERT_TRUE(vulkanSurface);
        const auto vulkan = vulkanSurface->GetCreatingContext();
        ASSERT_TRUE(vulkan->MakeCurrent());
        const size_t texels = shared->GetSize() / 4;
        auto readByVulkan = [&] {
            EXPECT_TRUE(memory->SignalSemaphore());
            vulkan->AddWaitSemaphore(memory->GetVulkanSemaphore());
            std::vector<uint8_t> bytes(shared->GetSize());
            auto download = vulkan->CreateTextureDownloadTask();
            EXPECT_TRUE(download->Download(vulkanSurface, bytes.data(), c.format));
            (void)download->Release();
            return bytes;
        };

        // Vulkan writes; OpenGL samples, and copies into a surface of its own.
        const std::vector<uint8_t> fromVulkan = PatternBytes(shared->GetSize(), 55);
        ASSERT_TRUE(WriteThroughVulkan(memory, vulkanSurface, fromVulkan, c.format));
        if (layers == 1) {
            auto drawn = Surface(c.width, c.height, di::TextureFormat::RGBA8);
            DrawSampled(static_cast<GLuint>(shared->GetNativeHandle()), *drawn);
            std::vector<uint8_t> asBgra(drawn->GetSize());
            auto download = context_->CreateTextureDownloadTask();
            ASSERT_TRUE(download->Download(drawn, asBgra.data(), di::TextureFormat::BGRA8));
            (void)download->Release();
            EXPECT_EQ(asBgra, fromVulkan) << "sampled";
        }
        auto ownCopy = Surface(c.width, c.height, c.format, layers);
        ASSERT_TRUE(ownCopy->CopyFrom(shared, 0, 0, 0, 0, 0, 0, c.width, c.height, layers));
        EXPECT_EQ(DownloadGL(ownCopy), fromVulkan) << "copied out";

        // OpenGL clears; Vulkan reads red.
        auto clear = context_->CreateTextureClearTask();
        ASSERT_TRUE(clear->Clear(shared, 1.0f, 0.0f, 0.0f, 1.0f));
        (void)clear->Release();
        EXPECT_EQ(readByVulkan(), Bgra(texels, 0, 0, 255, 255)) << "cleared";

        // OpenGL copies a region from a surface of its own, one layer down where there are two; Vulkan reads it.
        const std::vector<uint8_t> fromGL = PatternBytes(shared->GetSize(), 9);
        UploadGL(ownCopy, fromGL);
        const uint32_t destinationLayer = layers - 1;
        ASSERT_TRUE(shared->CopyFrom(ownCopy, 1, 1, 0, 2, 0, destinationLayer, 3, 2, 1));
        std::vector<uint8_t> expected = Bgra(texels, 0, 0, 255, 255);
        const size_t layerBytes = size_t{c.width} * c.height * 4;
        for (uint32_t y = 0; y < 2; ++y) {
            for (uint32_t x = 0; x < 3; ++x) {
                const size_t from = ((1 + y) * c.width + 1 + x) * 4;
                const size_t to = destinationLayer * layerBytes + (y * c.width + 2 + x) * 4;
                std::copy_n(fromGL.begin() + static_cast<std::ptrdiff_t>(from), 4,
                            expected.begin() + static_cast<std::ptrdiff_t>(to));
            }
        }
        EXPECT_EQ(readByVulkan(), expected) << "copied in";
    }
}

TEST_F(GLVulkanSharingTest, AnotherContextImportsByTokensWithoutMakingVulkanObjects) {
    const SharedCase c{di::TextureFormat::RGBA8, 16, 8, 1};
    auto exported = Shared(c);
    ASSERT_TRUE(exported);
    auto exportedMemory = MemoryOf(exported);
    const std::vector<uint8_t> texels = PatternBytes(exported->GetSize(), 9);
    UploadGL(exported, texels);
    ASSERT_TRUE(exportedMemory->SignalSemaphore());

    auto imported = Shared(c, exportedMemory->GetMemoryHandle(), exportedMemory->GetSemaphoreHandle(),
                           exportedMemory->GetMemorySize());
    ASSERT_TRUE(imported);
    auto importedMemory = MemoryOf(imported);
    EXPECT_FALSE(importedMemory->GetVulkanSurface());
    EXPECT_FALSE(importedMemory->GetVulkanSemaphore());
    EXPECT_EQ(importedMemory->GetMemoryHandle(), exportedMemory->GetMemoryHandle());
    ASSERT_TRUE(importedMemory->WaitSemaphore());
    EXPECT_EQ(DownloadGL(imported), texels);

    // Releasing the importer leaves the exporter's tokens served.
    (void)imported->Release();
    surfaces_.pop_back();
    qv::UniqueFd stillServed = qv::ipc::HandleBroker::Instance().Acquire(exportedMemory->GetMemoryHandle());
    EXPECT_TRUE(stillServed.Valid());
}

TEST_F(GLVulkanSharingTest, AChildProcessImportsByTokenAndBothSeeTheSameTexels) {
    auto surface = Shared({di::TextureFormat::RGBA8, 32, 16, 1});
    ASSERT_TRUE(surface);
    auto memory = MemoryOf(surface);
    const std::vector<uint8_t> ours = PatternBytes(surface->GetSize(), 21);
    UploadGL(surface, ours);
    ASSERT_TRUE(memory->SignalSemaphore());
    {
        PeerProcess reader(Arguments({{"read"}, Describe(surface)}));
        EXPECT_EQ(reader.Answer(), Hex(ours));
    }
    // The child signalled after reading: the surface is ours again.
    ASSERT_TRUE(PatientWait(*memory));
    {
        PeerProcess writer(Arguments({{"write"}, Describe(surface), {"77"}}));
        ASSERT_EQ(writer.Answer(), "written");
    }
    ASSERT_TRUE(PatientWait(*memory));
    EXPECT_EQ(DownloadGL(surface), PatternBytes(surface->GetSize(), 77));
}

TEST_F(GLVulkanSharingTest, TwoProcessesHandFramesBackAndForthInOrder) {
    // The test writes frame n into A and signals; the child (Vulkan) waits, checks A holds frame n, copies it into B
    // and signals B; the test waits and checks B. A stale, skipped or torn frame fails on either side.
    constexpr int kFrames = 60;
    const SharedCase c{di::TextureFormat::RGBA8, 64, 48, 1};
    auto a = Shared(c);
    auto b = Shared(c);
    ASSERT_TRUE(a && b);
    PeerProcess child(Arguments({{"pingpong", std::to_string(kFrames)}, Describe(a), Describe(b)}));
    ASSERT_EQ(child.Answer(), "ready");
    for (int frame = 1; frame <= kFrames; ++frame) {
        const std::vector<uint8_t> texels = qvtest::FrameBytes(a->GetSize(), static_cast<uint32_t>(frame));
        UploadGL(a, texels);
        ASSERT_TRUE(MemoryOf(a)->SignalSemaphore());
        ASSERT_TRUE(PatientWait(*MemoryOf(b))) << "frame " << frame;
        ASSERT_EQ(DownloadGL(b), texels) << "frame " << frame;
    }
    EXPECT_EQ(child.Answer(), "done");
    EXPECT_EQ(child.Wait(), 0);
}

TEST_F(GLVulkanSharingTest, AWaitWithoutASignalFailsWithinItsBound) {
    auto surface = Shared({di::TextureFormat::RGBA8, 8, 8, 1});
    ASSERT_TRUE(surface);
    qvtest::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(surface->GetExternalMemory()->WaitSemaphore());
    EXPECT_GE(std::chrono::steady_clock::now() - start, di::GLExternalVkMemory::kWaitRetryLimit);
    EXPECT_TRUE(log.Has(kLogLevelWarning, "glWaitSemaphoreEXT timeout")) << log.Dump();
}

TEST_F(GLVulkanSharingTest, APeerKilledWhileHoldingTheSemaphoreDoesNotHangTheOther) {
    auto surface = Shared({di::TextureFormat::RGBA8, 8, 8, 1});
    ASSERT_TRUE(surface);
    PeerProcess holder(Arguments({{"hold"}, Describe(surface)}));
    ASSERT_EQ(holder.Answer(), "ready");
    ASSERT_TRUE(surface->GetExternalMemory()->SignalSemaphore());
    ASSERT_EQ(holder.Answer(), "holding");
    holder.Kill();
    holder.Wait();
    qvtest::LogCapture log;
    EXPECT_FALSE(surface->GetExternalMemory()->WaitSemaphore());
    EXPECT_TRUE(log.Has(kLogLevelWarning, "glWaitSemaphoreEXT timeout")) << log.Dump();
    // The semaphore still works between the ones left.
    ASSERT_TRUE(surface->GetExternalMemory()->SignalSemaphore());
    EXPECT_TRUE(surface->GetExternalMemory()->WaitSemaphore());
}

TEST_F(GLVulkanSharingTest, WhatAPeerClaimsIsCheckedBeforeTheImport) {
    const SharedCase c{di::TextureFormat::RGBA8, 16, 8, 1};
    auto exported = Shared(c);
    ASSERT_TRUE(exported);
    auto memory = MemoryOf(exported);
    const uint64_t size = memory->GetMemorySize();
    const auto semaphore = memory->GetSemaphoreHandle();
    // Memory of the right size that its owner could shrink under the mapping (SIGBUS in the next copy).
    qv::UniqueFd unsealed(memfd_create("unsealed", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    ASSERT_EQ(ftruncate(unsealed.Get(), static_cast<off_t>(size)), 0);
    const qv::ipc::HandleToken shrinkable = qv::ipc::HandleBroker::Instance().Register(std::move(unsealed));
    ASSERT_NE(shrinkable, 0u);
    struct Claim {
        const char* what;
        SharedCase surface;
        di::ExternalHandle memory;
        uint64_t size;
        const char* message;
    };
    const Claim claims[] = {
        {"more bytes than the memory holds", c, memory->GetMemoryHandle(), size * 64, "holds fewer than"},
        {"fewer bytes than the texels need", c, memory->GetMemoryHandle(), 16, "is too small"},
        {"a surface larger than the driver allows",
         {di::TextureFormat::RGBA8, 1u << 20, 8, 1},
         memory->GetMemoryHandle(),
         size,
         "larger than the driver allows"},
        {"a planar format", {di::TextureFormat::NV12, 16, 8, 1}, memory->GetMemoryHandle(), size, "Planar format"},
        {"a token never issued", c, memory->GetMemoryHandle() + 1000, size, "was not issued here"},
        {"memory its owner could shrink", c, shrinkable, size, "not sealed against shrinking"},
    };
    for (const Claim& claim : claims) {
        SCOPED_TRACE(claim.what);
        qvtest::LogCapture capture;
        EXPECT_FALSE(Shared(claim.surface, claim.memory, semaphore, claim.size));
        EXPECT_TRUE(capture.Mentions(claim.message));
        EXPECT_TRUE(capture.Mentions("Failed to initialize surface from external memory"));
    }
    qv::ipc::HandleBroker::Instance().Release(shrinkable);
    qvtest::LogCapture capture;
    EXPECT_FALSE(Shared(c, memory->GetMemoryHandle(), semaphore + 1000, size));
    EXPECT_TRUE(capture.Mentions("Failed to initialize external memory"));
}

int g_submissions = 0;
PFN_vkQueueSubmit g_realSubmit = nullptr;
VkResult VKAPI_CALL CountingSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits, VkFence fence) {
    ++g_submissions;
    return g_realSubmit(queue, count, submits, fence);
}

// The OpenGL context's Flush submits its paired Vulkan context when that has work (something recorded, a semaphore
// queued for its next submission) and skips the empty submission otherwise: a receiver flushes once per frame.
TEST_F(GLVulkanSharingTest, FlushSubmitsThePairedVulkanContextOnlyWhenItHasWork) {
    const SharedCase c{di::TextureFormat::RGBA8, 16, 8, 1};
    auto surface = Shared(c);
    ASSERT_TRUE(surface);
    auto memory = MemoryOf(surface);
    auto vulkanSurface = std::dynamic_pointer_cast<di::VulkanSurfaceResource>(memory->GetVulkanSurface());
    ASSERT_TRUE(vulkanSurface);
    const auto vulkan = vulkanSurface->GetCreatingContext();
    ASSERT_TRUE(context_->Flush({}, {}));  // what making the surface recorded
    g_submissions = 0;
    g_realSubmit = vkQueueSubmit;
    qvtest::ScopedEntryPoint<PFN_vkQueueSubmit> counting(vkQueueSubmit, CountingSubmit);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(context_->Flush({}, {}));
    }
    EXPECT_EQ(g_submissions, 0);

    // Vulkan clears the memory and signals once that has run: OpenGL's Flush submits it, then OpenGL reads.
    ASSERT_TRUE(vulkan->MakeCurrent());
    auto clear = vulkan->CreateTextureClearTask();
    ASSERT_TRUE(clear->Clear(vulkanSurface, 1.0f, 0.0f, 0.0f, 1.0f));
    (void)clear->Release();
    vulkan->AddSignalSemaphore(memory->GetVulkanSemaphore());
    ASSERT_TRUE(context_->Flush({}, {}));
    EXPECT_EQ(g_submissions, 1);
    ASSERT_TRUE(PatientWait(*memory));
    const std::vector<uint8_t> texels = DownloadGL(surface);
    EXPECT_EQ(std::vector<uint8_t>(texels.begin(), texels.begin() + 4), (std::vector<uint8_t>{255, 0, 0, 255}));
    EXPECT_EQ(std::vector<uint8_t>(texels.end() - 4, texels.end()), (std::vector<uint8_t>{255, 0, 0, 255}));

    // A semaphore alone is work too; after it, nothing again.
    vulkan->AddSignalSemaphore(memory->GetVulkanSemaphore());
    ASSERT_TRUE(context_->Flush({}, {}));
    ASSERT_TRUE(context_->Flush({}, {}));
    EXPECT_EQ(g_submissions, 2);
    EXPECT_TRUE(PatientWait(*memory));
}

TEST_F(GLVulkanSharingTest, ManyExportImportFlushCyclesLeaveNoDescriptorBehind) {
    const SharedCase c{di::TextureFormat::RGBA8, 8, 8, 1};
    // Warm up: the paired context, the broker's socket and thread.
    Shared(c);
    const int before = qvtest::OpenDescriptorCount();
    qvtest::LogCapture quiet;
    for (int i = 0; i < 1000; ++i) {
        auto exported =
            context_->CreateSurfaceResourceFromExternalMemory(c.width, c.height, c.format, c.layers, 0, 0, 0);
        ASSERT_TRUE(exported);
        auto memory = MemoryOf(exported);
        auto imported = context_->CreateSurfaceResourceFromExternalMemory(
            c.width, c.height, c.format, c.layers, memory->GetMemoryHandle(), memory->GetSemaphoreHandle(),
            memory->GetMemorySize());
        ASSERT_TRUE(imported);
        memory->SignalSemaphore();
        MemoryOf(imported)->WaitSemaphore();
        ASSERT_TRUE(context_->Flush({}, {}));
        (void)imported->Release();
        (void)exported->Release();
    }
    // The driver lets go of freed memory once its deferred deletion has run.
    EXPECT_TRUE(qvtest::WaitFor([before] { return qvtest::OpenDescriptorCount() == before; }, std::chrono::seconds(30)))
        << qvtest::OpenDescriptorCount() << " descriptors open, " << before << " before";
}

}  // namespace

namespace {

// A plane texture owned by a child process, and the adapter of this test's OpenGL context over it.
class GLAdapterTest : public qvtest::GLDriverTest {
protected:
    void TearDown() override {
        if (adapter_) {
            (void)adapter_->Release();
        }
        qvtest::GLDriverTest::TearDown();
    }

    // Starts the owner and makes the adapter; false when either fails.
    bool Start(di::TextureFormat format, uint32_t width, uint32_t height) {
        owner_ = std::make_unique<PeerProcess>(std::vector<std::string>{
            "plane", std::to_string(static_cast<int>(format)), std::to_string(width), std::to_string(height)});
        const std::string answer = owner_->Answer();
        if (answer.rfind("token ", 0) != 0) {
            return false;
        }
        token_ = std::stoull(answer.substr(6));
        adapter_ = context_->CreateAdapter(token_, width, height, format);
        return adapter_ != nullptr;
    }

    // One frame: the texels rendered into the adapter's surface, then carried over by the flush.
    bool Frame(const std::vector<uint8_t>& texels) {
        adapter_->BeginAccess();
        auto upload = context_->CreateTextureUploadTask();
        const bool uploaded =
            upload->Upload(adapter_->GetSurface(), texels.data(), adapter_->GetSurface()->GetFormat());
        (void)upload->Release();
        adapter_->EndAccess();
        return uploaded && context_->Flush({}, {});
    }

    std::unique_ptr<PeerProcess> owner_;
    di::ExternalHandle token_ = 0;
    std::shared_ptr<di::Adapter> adapter_;
};

TEST_F(GLAdapterTest, ThePlaneHoldsExactlyTheFrameAfterTheFlush) {
    for (const auto& [format, width, height] :
         {std::tuple{di::TextureFormat::R8, 37u, 5u}, std::tuple{di::TextureFormat::RG8, 33u, 17u}}) {
        SCOPED_TRACE(di::TextureFormatName(format));
        if (adapter_) {
            (void)adapter_->Release();
        }
        ASSERT_TRUE(Start(format, width, height));
        for (uint8_t seed : {uint8_t{11}, uint8_t{12}}) {
            const std::vector<uint8_t> texels = PatternBytes(adapter_->GetSurface()->GetSize(), seed);
            ASSERT_TRUE(Frame(texels));
            ASSERT_TRUE(owner_->Send("read"));
            EXPECT_EQ(owner_->Answer(), Hex(texels));
        }
    }
}

struct RecordedBarrier {
    VkImage image;
    VkImageLayout oldLayout;
    VkImageLayout newLayout;
    uint32_t sourceFamily;
    uint32_t destinationFamily;
};
std::vector<RecordedBarrier> g_barriers;
PFN_vkCmdPipelineBarrier g_realBarrier = nullptr;
void VKAPI_CALL RecordingBarrier(VkCommandBuffer commandBuffer, VkPipelineStageFlags sourceStages,
                                 VkPipelineStageFlags destinationStages, VkDependencyFlags dependencies,
                                 uint32_t memoryCount, const VkMemoryBarrier* memory, uint32_t bufferCount,
                                 const VkBufferMemoryBarrier* buffers, uint32_t imageCount,
                                 const VkImageMemoryBarrier* images) {
    for (uint32_t i = 0; i < imageCount; ++i) {
        g_barriers.push_back({images[i].image, images[i].oldLayout, images[i].newLayout, images[i].srcQueueFamilyIndex,
                              images[i].dstQueueFamilyIndex});
    }
    g_realBarrier(commandBuffer, sourceStages, destinationStages, dependencies, memoryCount, memory, bufferCount,
                  buffers, imageCount, images);
}

// The image OpenGL writes is taken over from the external queue family in the layout OpenGL left it in (from
// UNDEFINED a driver may drop what OpenGL wrote) before the copy into the plane, and handed back after it, every
// frame. The software driver ignores both; the barriers recorded show them.
TEST_F(GLAdapterTest, TheCopyTakesTheImageOverFromOpenGLAndHandsItBack) {
    ASSERT_TRUE(Start(di::TextureFormat::R8, 16, 8));
    auto memory = std::dynamic_pointer_cast<di::GLExternalVkMemory>(adapter_->GetSurface()->GetExternalMemory());
    ASSERT_TRUE(memory);
    auto shared = std::dynamic_pointer_cast<di::VulkanSurfaceResource>(memory->GetVulkanSurface());
    ASSERT_TRUE(shared);
    const auto vulkan = shared->GetCreatingContext();
    const VkImage image = shared->GetVkImage(vulkan);
    const uint32_t family = vulkan->GetVulkanRenderDevice()->GetGraphicsQueueFamilyIndex();
    g_barriers.clear();
    {
        qvtest::ScopedEntryPoint<PFN_vkCmdPipelineBarrier> recording(vkCmdPipelineBarrier, RecordingBarrier);
        g_realBarrier = recording.Original();
        for (uint8_t seed : {uint8_t{1}, uint8_t{2}}) {
            const std::vector<uint8_t> texels = PatternBytes(adapter_->GetSurface()->GetSize(), seed);
            ASSERT_TRUE(Frame(texels));
            ASSERT_TRUE(owner_->Send("read"));
            EXPECT_EQ(owner_->Answer(), Hex(texels));
        }
    }
    std::vector<RecordedBarrier> onShared;
    std::copy_if(g_barriers.begin(), g_barriers.end(), std::back_inserter(onShared),
                 [image](const RecordedBarrier& barrier) { return barrier.image == image; });
    ASSERT_EQ(onShared.size(), 4u);
    for (size_t frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        const RecordedBarrier& acquire = onShared[frame * 2];
        EXPECT_EQ(acquire.oldLayout, VK_IMAGE_LAYOUT_GENERAL);
        EXPECT_EQ(acquire.newLayout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        EXPECT_EQ(acquire.sourceFamily, VK_QUEUE_FAMILY_EXTERNAL);
        EXPECT_EQ(acquire.destinationFamily, family);
        const RecordedBarrier& release = onShared[frame * 2 + 1];
        EXPECT_EQ(release.oldLayout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        EXPECT_EQ(release.newLayout, VK_IMAGE_LAYOUT_GENERAL);
        EXPECT_EQ(release.sourceFamily, family);
        EXPECT_EQ(release.destinationFamily, VK_QUEUE_FAMILY_EXTERNAL);
    }
}

TEST_F(GLAdapterTest, AKeyHeldByTheOwnerDelaysTheCopyUntilItIsGivenBack) {
    ASSERT_TRUE(Start(di::TextureFormat::R8, 16, 8));
    // A machine so loaded that the owner is not run again within the flush's one-second bound on the key makes the
    // flush give up (logged) and drop the copy, as designed; such an attempt proves nothing and is made again.
    for (int attempt = 1;; ++attempt) {
        qvtest::LogCapture log;
        ASSERT_TRUE(owner_->Send("hold 200"));
        ASSERT_EQ(owner_->Answer(), "held");
        const std::vector<uint8_t> texels = PatternBytes(adapter_->GetSurface()->GetSize(), 40 + attempt);
        ASSERT_TRUE(Frame(texels));
        const auto flushed = std::chrono::steady_clock::now();
        const std::string released = owner_->Answer();
        ASSERT_EQ(released.rfind("released ", 0), 0u) << released;
        if (log.Has(kLogLevelWarning, "Keyed mutex acquire timeout") && attempt < 5) {
            continue;
        }
        // The copy's submission ran only once the owner had given the key back: the owner read its clock just
        // before it did. (How long the flush waited says nothing on a loaded machine: the owner's 200 ms may have
        // passed before this process got to the frame.)
        const std::chrono::steady_clock::time_point releasedAt{
            std::chrono::nanoseconds(std::stoll(released.substr(9)))};
        EXPECT_GE(flushed, releasedAt) << log.Dump();
        ASSERT_TRUE(owner_->Send("read"));
        EXPECT_EQ(owner_->Answer(), Hex(texels));
        break;
    }
}

TEST_F(GLAdapterTest, AnOwnerKilledHoldingTheKeyDoesNotHangTheFlush) {
    ASSERT_TRUE(Start(di::TextureFormat::RG8, 8, 8));
    ASSERT_TRUE(owner_->Send("hold 600000"));
    ASSERT_EQ(owner_->Answer(), "held");
    owner_->Kill();
    owner_->Wait();
    // The OpenGL context's Flush answers true whatever its paired context does; the copy is dropped and logged.
    qvtest::LogCapture log;
    Frame(PatternBytes(adapter_->GetSurface()->GetSize(), 1));
    EXPECT_TRUE(log.Has(kLogLevelWarning, "Keyed mutex acquire timeout")) << log.Dump();
}

TEST_F(GLAdapterTest, OnlyLumaAndChromaPlanesAreAdapted) {
    owner_ = std::make_unique<PeerProcess>(std::vector<std::string>{"plane", "1", "8", "8"});
    const std::string answer = owner_->Answer();
    ASSERT_EQ(answer.rfind("token ", 0), 0u) << answer;
    const di::ExternalHandle token = std::stoull(answer.substr(6));
    qvtest::LogCapture log;
    EXPECT_FALSE(context_->CreateAdapter(token, 8, 8, di::TextureFormat::RGBA8));
    EXPECT_TRUE(log.Has(kLogLevelError,
                        "D3D texture is only used for sharing codec surface! Please use the regular "
                        "VulkanSurfaceResource"))
        << log.Dump();
    EXPECT_TRUE(log.Has(kLogLevelError, "Unable to init vulkan d3d surface"));
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to initialize adapter"));
    // A plane of another extent than the record says is refused too.
    EXPECT_FALSE(context_->CreateAdapter(token, 16, 8, di::TextureFormat::R8));
}

}  // namespace

namespace {

// A device with two memory types the image allows: the lowest one host memory only, the other device-local.
PFN_vkGetPhysicalDeviceMemoryProperties g_realMemoryProperties = nullptr;
PFN_vkGetImageMemoryRequirements g_realRequirements = nullptr;
PFN_vkAllocateMemory g_realAllocate = nullptr;
uint32_t g_allocatedType = UINT32_MAX;
void VKAPI_CALL TwoMemoryTypes(VkPhysicalDevice physicalDevice, VkPhysicalDeviceMemoryProperties* properties) {
    g_realMemoryProperties(physicalDevice, properties);
    properties->memoryTypes[1] = properties->memoryTypes[0];
    properties->memoryTypes[0].propertyFlags =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    properties->memoryTypeCount = 2;
}
void VKAPI_CALL BothTypesAllowed(VkDevice device, VkImage image, VkMemoryRequirements* requirements) {
    g_realRequirements(device, image, requirements);
    requirements->memoryTypeBits |= 0x3;
}
// Records the type asked for and allocates from the driver's one real type.
VkResult VKAPI_CALL RecordingAllocate(VkDevice device, const VkMemoryAllocateInfo* info,
                                      const VkAllocationCallbacks* allocator, VkDeviceMemory* memory) {
    g_allocatedType = info->memoryTypeIndex;
    VkMemoryAllocateInfo real = *info;
    real.memoryTypeIndex = 0;
    return g_realAllocate(device, &real, allocator, memory);
}

// An opaque-fd import must allocate from the type the exporter did, which takes the device-local one: the lowest type
// the image allows is not it.
TEST(VulkanAdapterTest, ThePlaneTextureIsImportedIntoTheExportersDeviceLocalMemoryType) {
    qvtest::PlaneTextureOwner luma;
    ASSERT_TRUE(luma.Create(di::TextureFormat::R8, 16, 8));
    auto device = di::VulkanRenderDevice::Create();
    auto context = std::dynamic_pointer_cast<di::VulkanRenderDeviceContext>(device->CreateRenderDeviceContext());
    ASSERT_TRUE(context);
    std::shared_ptr<di::Adapter> adapter;
    {
        qvtest::ScopedEntryPoint<PFN_vkGetPhysicalDeviceMemoryProperties> properties(
            vkGetPhysicalDeviceMemoryProperties, TwoMemoryTypes);
        qvtest::ScopedEntryPoint<PFN_vkGetImageMemoryRequirements> requirements(vkGetImageMemoryRequirements,
                                                                                BothTypesAllowed);
        qvtest::ScopedEntryPoint<PFN_vkAllocateMemory> allocate(vkAllocateMemory, RecordingAllocate);
        g_realMemoryProperties = properties.Original();
        g_realRequirements = requirements.Original();
        g_realAllocate = allocate.Original();
        g_allocatedType = UINT32_MAX;
        adapter = context->CreateAdapter(luma.Token(), 16, 8, di::TextureFormat::R8);
    }
    ASSERT_TRUE(adapter);
    EXPECT_EQ(g_allocatedType, 1u);
    (void)adapter->Release();
    (void)context->Release();
}

TEST(VulkanAdapterTest, ThePlaneSurfaceAndTheKeyedMutexAroundTheFlush) {
    qvtest::PlaneTextureOwner luma;
    qvtest::PlaneTextureOwner chroma;
    ASSERT_TRUE(luma.Create(di::TextureFormat::R8, 16, 8));
    ASSERT_TRUE(chroma.Create(di::TextureFormat::RG8, 16, 8));
    auto device = di::VulkanRenderDevice::Create();
    auto context = std::dynamic_pointer_cast<di::VulkanRenderDeviceContext>(device->CreateRenderDeviceContext());
    ASSERT_TRUE(context);
    auto lumaAdapter = context->CreateAdapter(luma.Token(), 16, 8, di::TextureFormat::R8);
    auto chromaAdapter = context->CreateAdapter(chroma.Token(), 16, 8, di::TextureFormat::RG8);
    ASSERT_TRUE(lumaAdapter && chromaAdapter);
    EXPECT_EQ(lumaAdapter->GetSurface()->GetSize(), 128u);
    EXPECT_EQ(lumaAdapter->GetSurface()->GetNativeFormat(), 9u);
    EXPECT_EQ(chromaAdapter->GetSurface()->GetSize(), 256u);
    EXPECT_EQ(chromaAdapter->GetSurface()->GetNativeFormat(), 16u);

    // EndAccess without a write still takes the key around the next Flush and gives it back.
    lumaAdapter->BeginAccess();
    lumaAdapter->EndAccess();
    lumaAdapter->EndAccess();  // queued twice, taken once
    EXPECT_TRUE(context->Flush({}, {}));
    EXPECT_TRUE(luma.KeyedMutex().Acquire(0, std::chrono::milliseconds(0)));
    // While the owner holds the key, the Flush gives up at its bound and the key stays the owner's.
    lumaAdapter->EndAccess();
    qvtest::LogCapture log;
    EXPECT_FALSE(context->Flush({}, {}));
    EXPECT_TRUE(log.Has(kLogLevelWarning, "Keyed mutex acquire timeout")) << log.Dump();
    EXPECT_TRUE(luma.KeyedMutex().Release(0));

    qvtest::LogCapture refusal;
    EXPECT_FALSE(context->CreateAdapter(luma.Token(), 16, 8, di::TextureFormat::RGBA8));
    EXPECT_TRUE(refusal.Has(kLogLevelError, "Falied to init adapter"));
    (void)lumaAdapter->Release();
    (void)chromaAdapter->Release();
    (void)context->Release();
}

}  // namespace
