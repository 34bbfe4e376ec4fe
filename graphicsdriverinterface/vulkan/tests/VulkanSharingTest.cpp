// Memory and semaphores that a Vulkan context shares with other APIs and processes: the external memory of a shared
// surface, its import by tokens into another group, the emulated semaphores around a Flush, and the choice of the
// semaphore back end.
#include <chrono>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "graphicsdriverinterface/vulkan/VulkanExternalMemory.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDevice.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContext.h"
#include "graphicsdriverinterface/vulkan/VulkanSemaphoreResource.h"
#include "graphicsdriverinterface/vulkan/VulkanSurfaceResource.h"
#include "graphicsdriverinterface/vulkan/testing/VulkanTestSupport.h"
#include "graphicshelpers/vkruntimeloader/testing/EntryPointStubs.h"
#include "logging/testing/LogCapture.h"
#include "shared/utils/HandleBroker.h"

namespace {

using namespace qv::graphics::DriverInterface;
using namespace std::chrono_literals;
using qvtest::ScopedEntryPoint;

// Gives null when the surface has no external memory or has another kind, so a caller has to check
// the result before using it.
std::shared_ptr<VulkanExternalMemory> MemoryOf(const std::shared_ptr<SurfaceResource>& surface) {
    return std::dynamic_pointer_cast<VulkanExternalMemory>(surface->GetExternalMemory());
}

// The other side's view of a semaphore: opened by its token.
std::shared_ptr<VulkanSemaphoreResource> OtherSide(ExternalHandle token) {
    auto semaphore = std::make_shared<VulkanSemaphoreResource>();
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns one. After a failure the semaphore is still handed back, and the
    // checks of the caller fail in turn.
    EXPECT_TRUE(semaphore->InitFromToken(token));
    return semaphore;
}

TEST(VulkanSharingTest, ASharedSurfaceNamesItsMemoryAndSemaphoreByTokens) {
    qvtest::VulkanGroup group;
    ASSERT_TRUE(group.Ok());
    // The three trailing zeros stand where an import passes the memory token, the semaphore token
    // and the memory size. With all of them 0, new memory is made and exported instead.
    auto surface = group.Context()->CreateSurfaceResourceFromExternalMemory(16, 8, TextureFormat::RGBA8, 1, 0, 0, 0);
    ASSERT_TRUE(surface);
    auto memory = MemoryOf(surface);
    ASSERT_TRUE(memory);
    auto vulkanSurface = std::dynamic_pointer_cast<VulkanSurfaceResource>(surface);
    EXPECT_NE(memory->GetMemoryHandle(), 0u);
    EXPECT_EQ(memory->GetSemaphoreHandle(), memory->GetSemaphore()->GetToken());
    EXPECT_EQ(memory->GetMemorySize(), vulkanSurface->GetAllocationSize());

    // Two signals queued before one Flush signal once; the other side consumes it once.
    auto other = OtherSide(memory->GetSemaphoreHandle());
    // SignalSemaphore only queues the signal on the context. It reaches the other side with the
    // next submission, so a peer polling before the Flush finds nothing.
    EXPECT_TRUE(memory->SignalSemaphore());
    EXPECT_TRUE(memory->SignalSemaphore());
    EXPECT_FALSE(other->HostWait(0ms));  // not before the Flush
    ASSERT_TRUE(group.Context()->Flush({}, {}));
    EXPECT_TRUE(other->HostWait(0ms));
    EXPECT_FALSE(other->HostWait(0ms));

    EXPECT_TRUE(memory->Release());
    // After Release the token reads 0, and both semaphore calls refuse instead of queuing work on
    // the context.
    EXPECT_EQ(memory->GetMemoryHandle(), 0u);
    EXPECT_FALSE(memory->WaitSemaphore());
    EXPECT_FALSE(memory->SignalSemaphore());
    (void)other->Release();
    (void)surface->Release();
}

TEST(VulkanSharingTest, AFlushWaitsForTheOtherSidesSignalAndGivesUpAtItsBound) {
    qvtest::VulkanGroup group;
    ASSERT_TRUE(group.Ok());
    auto semaphore = group.Context()->CreateVulkanSemaphoreResource();
    ASSERT_TRUE(semaphore);
    auto other = OtherSide(semaphore->GetToken());
    // Signals from the CPU without any queue, and before the Flush, so the wait added next is met
    // at once and does not run into its time limit.
    other->HostSignal();
    group.Context()->AddWaitSemaphore(semaphore);
    EXPECT_TRUE(group.Context()->Flush({}, {}));
    EXPECT_FALSE(other->HostWait(0ms));  // consumed by the Flush

    qvtest::LogCapture log;
    group.Context()->AddWaitSemaphore(semaphore);
    // The clock starts before the Flush, so the time measured covers the whole wait. Only the
    // lower bound is checked, as a slow machine may take longer.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(group.Context()->Flush({}, {}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, VulkanSemaphoreResource::kWaitTimeout);
    EXPECT_TRUE(log.Has(kLogLevelWarning, "Semaphore wait timeout")) << log.Dump();
    // The work waiting for the signal was dropped; the context records and submits on.
    EXPECT_TRUE(group.Context()->Flush({}, {}));
    (void)other->Release();
    (void)semaphore->Release();
}

// The order of the two waits is left open. If the signalled semaphore is taken first, its signal
// is already consumed when the silent one times out and has to be given back; if the silent one
// comes first, the signal was never taken. Both ways must look the same from outside.
TEST(VulkanSharingTest, AFlushThatGivesUpOnOneSemaphoreGivesBackTheSignalsItTookFromTheOthers) {
    qvtest::VulkanGroup group;
    ASSERT_TRUE(group.Ok());
    auto signalled = group.Context()->CreateVulkanSemaphoreResource();
    auto silent = group.Context()->CreateVulkanSemaphoreResource();
    ASSERT_TRUE(signalled && silent);
    auto signaller = OtherSide(signalled->GetToken());
    auto silentPeer = OtherSide(silent->GetToken());
    signaller->HostSignal();
    group.Context()->AddWaitSemaphore(signalled);
    group.Context()->AddWaitSemaphore(silent);
    qvtest::LogCapture log;
    EXPECT_FALSE(group.Context()->Flush({}, {}));
    // One timeout and not two: the signalled semaphore must not be reported, and the failed Flush
    // waits out its limit once.
    EXPECT_EQ(log.CountMentions("Semaphore wait timeout"), 1) << log.Dump();
    // Whichever was waited for first, the signal is where the other side put it; the silent one has none.
    EXPECT_TRUE(signaller->HostWait(0ms));
    EXPECT_FALSE(silentPeer->HostWait(0ms));
    // Nothing stays queued: a flush with the signal back submits.
    signaller->HostSignal();
    EXPECT_TRUE(group.Context()->Flush({}, {}));
    // The signal is still there after the Flush, which shows that the failed Flush dropped its
    // waits. Had the wait stayed queued, this Flush would have consumed the signal.
    EXPECT_TRUE(signaller->HostWait(0ms));
    (void)signaller->Release();
    (void)silentPeer->Release();
    (void)signalled->Release();
    (void)silent->Release();
}

TEST(VulkanSharingTest, AnotherGroupImportsTheSurfaceByItsTokens) {
    qvtest::VulkanGroup exporting;
    qvtest::VulkanGroup importing;
    ASSERT_TRUE(exporting.Ok() && importing.Ok());
    // 33 x 17 texels of 2 bytes make 1122 bytes, in rows of 66. The odd sizes would show a row
    // pitch that the two sides do not agree on.
    auto exported =
        exporting.Context()->CreateSurfaceResourceFromExternalMemory(33, 17, TextureFormat::RG8, 1, 0, 0, 0);
    ASSERT_TRUE(exported);
    auto memory = MemoryOf(exported);
    const std::vector<uint8_t> texels = qvtest::Pattern(exported->GetSize(), 5);
    ASSERT_TRUE(exporting.Context()->MakeCurrent());
    auto upload = exporting.Context()->CreateTextureUploadTask();
    ASSERT_TRUE(upload->Upload(exported, texels.data(), TextureFormat::RG8));
    (void)upload->Release();
    // Queued before the Flush, so the submission that signals comes no earlier than the upload.
    // The importing side waits for this same signal.
    ASSERT_TRUE(memory->SignalSemaphore());
    ASSERT_TRUE(exporting.Context()->Flush({}, {}));

    auto imported = importing.Context()->CreateSurfaceResourceFromExternalMemory(
        33, 17, TextureFormat::RG8, 1, memory->GetMemoryHandle(), memory->GetSemaphoreHandle(),
        memory->GetMemorySize());
    ASSERT_TRUE(imported);
    ASSERT_TRUE(importing.Context()->MakeCurrent());
    // The wait has to be queued before the download. Without it nothing orders the read after the
    // write, because the two groups share no other synchronization here.
    ASSERT_TRUE(MemoryOf(imported)->WaitSemaphore());
    std::vector<uint8_t> read(imported->GetSize());
    auto download = importing.Context()->CreateTextureDownloadTask();
    ASSERT_TRUE(download->Download(imported, read.data(), TextureFormat::RG8));
    (void)download->Release();
    EXPECT_EQ(read, texels);

    // What a peer claims is checked before anything is imported.
    qvtest::LogCapture log;
    // The claimed size is the true one, but the image does not fit: 64 x 64 texels of 4 bytes need
    // 16384 bytes, and the memory was made for 1122 bytes of texels.
    EXPECT_FALSE(importing.Context()->CreateSurfaceResourceFromExternalMemory(
        64, 64, TextureFormat::RGBA8, 1, memory->GetMemoryHandle(), memory->GetSemaphoreHandle(),
        memory->GetMemorySize()));
    // Here the image fits and the claim is wrong: 64 times the size of the memory behind the
    // token.
    EXPECT_FALSE(importing.Context()->CreateSurfaceResourceFromExternalMemory(
        33, 17, TextureFormat::RG8, 1, memory->GetMemoryHandle(), memory->GetSemaphoreHandle(),
        memory->GetMemorySize() * 64));
    EXPECT_EQ(log.CountMentions("does not hold"), 2) << log.Dump();
    EXPECT_EQ(log.CountMentions("Failed to initialize external memory"), 2) << log.Dump();

    (void)imported->GetExternalMemory()->Release();
    (void)imported->Release();
    (void)memory->Release();
    (void)exported->Release();
}

// Memory a peer could shrink under the mapping (SIGBUS in the next copy) is refused; what this side exports holds its
// size.
TEST(VulkanSharingTest, MemoryThatCouldShrinkIsRefusedAndExportedMemoryIsSealed) {
    qvtest::VulkanGroup exporting;
    qvtest::VulkanGroup importing;
    ASSERT_TRUE(exporting.Ok() && importing.Ok());
    auto exported =
        exporting.Context()->CreateSurfaceResourceFromExternalMemory(32, 16, TextureFormat::RGBA8, 1, 0, 0, 0);
    ASSERT_TRUE(exported);
    auto memory = MemoryOf(exported);
    const int exportedFd = std::dynamic_pointer_cast<VulkanSurfaceResource>(exported)->GetMemoryFd();
    // F_GET_SEALS returns a bit mask, so the shrink seal is tested on its own and other seals may
    // be present. With it set, the kernel refuses the ftruncate below.
    EXPECT_NE(fcntl(exportedFd, F_GET_SEALS) & F_SEAL_SHRINK, 0);
    EXPECT_NE(ftruncate(exportedFd, 0), 0);

    // MFD_ALLOW_SEALING only permits seals to be added; none is. The file is like an exported one
    // except that its size can still change.
    qv::UniqueFd unsealed(memfd_create("unsealed", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // Given exactly the exported memory's size, so that the size check has nothing to object to
    // and the missing seal is left as the reason for the refusal.
    ASSERT_EQ(ftruncate(unsealed.Get(), static_cast<off_t>(memory->GetMemorySize())), 0);
    // The descriptor moves into the broker, which names it by a token. The test registered it, so
    // the test also releases the token at the end.
    const qv::ipc::HandleToken token = qv::ipc::HandleBroker::Instance().Register(std::move(unsealed));
    ASSERT_NE(token, 0u);
    qvtest::LogCapture log;
    EXPECT_FALSE(importing.Context()->CreateSurfaceResourceFromExternalMemory(
        32, 16, TextureFormat::RGBA8, 1, token, memory->GetSemaphoreHandle(), memory->GetMemorySize()));
    EXPECT_EQ(log.CountMentions("not sealed against shrinking"), 1) << log.Dump();
    qv::ipc::HandleBroker::Instance().Release(token);
    (void)memory->Release();
    (void)exported->Release();
}

TEST(VulkanSharingTest, TheDriversSemaphoresOnlyWhenBothSidesOfferThem) {
    EXPECT_EQ(ChooseSemaphoreBackEnd(true, true), SemaphoreBackEnd::OpaqueFd);
    EXPECT_EQ(ChooseSemaphoreBackEnd(true, false), SemaphoreBackEnd::Emulated);
    EXPECT_EQ(ChooseSemaphoreBackEnd(false, true), SemaphoreBackEnd::Emulated);
    EXPECT_EQ(ChooseSemaphoreBackEnd(false, false), SemaphoreBackEnd::Emulated);

    qvtest::VulkanGroup group;
    ASSERT_TRUE(group.Ok());
    const VkPhysicalDevice physical = group.Context()->GetVulkanRenderDevice()->GetPhysicalDevice();
    // The software driver exports none.
    EXPECT_FALSE(VulkanOffersOpaqueFdSemaphores(physical));

    // Static, so that the stub, which captures nothing, reads the current value. Each assignment
    // below changes the driver's answer without a new stub.
    static VkExternalSemaphoreFeatureFlags offered = 0;
    // Offers features for the opaque descriptor type alone. A query about another handle type gets
    // 0 and could not make the check succeed.
    const auto stub = [](VkPhysicalDevice, const VkPhysicalDeviceExternalSemaphoreInfo* info,
                         VkExternalSemaphoreProperties* properties) {
        properties->externalSemaphoreFeatures =
            info->handleType == VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT ? offered : 0;
    };
    // These two are here to be present, not to work: they report success and touch no descriptor.
    // The check also asks whether the entry points exist.
    const auto present = [](VkDevice, const VkSemaphoreGetFdInfoKHR*, int*) { return VK_SUCCESS; };
    const auto importing = [](VkDevice, const VkImportSemaphoreFdInfoKHR*) { return VK_SUCCESS; };
    ScopedEntryPoint<PFN_vkGetPhysicalDeviceExternalSemaphorePropertiesKHR> query(
        vkGetPhysicalDeviceExternalSemaphorePropertiesKHR, stub);
    ScopedEntryPoint<PFN_vkGetSemaphoreFdKHR> get(vkGetSemaphoreFdKHR, present);
    ScopedEntryPoint<PFN_vkImportSemaphoreFdKHR> import(vkImportSemaphoreFdKHR, importing);
    offered = VK_EXTERNAL_SEMAPHORE_FEATURE_EXPORTABLE_BIT | VK_EXTERNAL_SEMAPHORE_FEATURE_IMPORTABLE_BIT;
    EXPECT_TRUE(VulkanOffersOpaqueFdSemaphores(physical));
    // Export without import is not enough, since a semaphore has to travel both ways between the
    // sides.
    offered = VK_EXTERNAL_SEMAPHORE_FEATURE_EXPORTABLE_BIT;
    EXPECT_FALSE(VulkanOffersOpaqueFdSemaphores(physical));
    {
        // Put over the stub that is already in place, for this scope only. The feature bits are
        // complete again, so the null entry point is the one reason left for a refusal.
        ScopedEntryPoint<PFN_vkGetSemaphoreFdKHR> missing(vkGetSemaphoreFdKHR, nullptr);
        offered = VK_EXTERNAL_SEMAPHORE_FEATURE_EXPORTABLE_BIT | VK_EXTERNAL_SEMAPHORE_FEATURE_IMPORTABLE_BIT;
        EXPECT_FALSE(VulkanOffersOpaqueFdSemaphores(physical));
    }
}

}  // namespace
