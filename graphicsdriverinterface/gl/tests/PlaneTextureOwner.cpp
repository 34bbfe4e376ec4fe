/*
 * Makes a Vulkan texture and a keyed mutex, registers descriptors for both with the handle broker,
 * and writes their tokens with the texture's size and format into a memory file, whose own token
 * Token() hands out. Create must succeed before Read, which uses the texture and context
 * unchecked.
 */
#include "graphicsdriverinterface/gl/tests/PlaneTextureOwner.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "graphicsdriverinterface/vulkan/VulkanRenderDevice.h"
#include "graphicsdriverinterface/vulkan/VulkanSurfaceResource.h"

namespace qvtest {

namespace di = qv::graphics::DriverInterface;

namespace {

// Registers a duplicate, so the descriptor passed in stays open with its owner whatever becomes of
// the broker's one.
qv::ipc::HandleToken Publish(int fd) {
    return qv::ipc::HandleBroker::Instance().Register(qv::UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 0)));
}

}  // namespace

PlaneTextureOwner::~PlaneTextureOwner() {
    auto& broker = qv::ipc::HandleBroker::Instance();
    broker.Release(recordToken_);
    broker.Release(keyedMutexToken_);
    broker.Release(memoryToken_);
    // The texture is freed before the context that made it, while that context is still current on
    // this thread; either is empty if Create stopped early.
    if (texture_) {
        (void)texture_->Release();
    }
    if (context_) {
        (void)context_->Release();
    }
}

bool PlaneTextureOwner::Create(di::TextureFormat format, uint32_t width, uint32_t height) {
    auto device = di::VulkanRenderDevice::Create();
    context_ = device ? std::dynamic_pointer_cast<di::VulkanRenderDeviceContext>(device->CreateRenderDeviceContext())
                      : nullptr;
    if (!context_ || !context_->MakeCurrent()) {
        return false;
    }
    texture_ = context_->CreateSurfaceResource(width, height, format, 1);
    auto exported = std::dynamic_pointer_cast<di::VulkanSurfaceResource>(texture_);
    if (!exported || !keyedMutex_.Create()) {
        return false;
    }
    memoryToken_ = Publish(exported->GetMemoryFd());
    keyedMutexToken_ = Publish(keyedMutex_.Descriptor());
    di::PlaneTextureRecord record;
    record.memoryToken = memoryToken_;
    record.keyedMutexToken = keyedMutexToken_;
    record.allocationSize = exported->GetAllocationSize();
    record.width = width;
    record.height = height;
    record.format = static_cast<int32_t>(format);
    qv::UniqueFd page(memfd_create("qv-plane-texture", MFD_CLOEXEC));
    // The write leaves the file offset behind the record, and duplicated descriptors share that
    // offset, so a reader has to map the page or read from offset 0 explicitly.
    if (!page.Valid() || write(page.Get(), &record, sizeof record) != static_cast<ssize_t>(sizeof record)) {
        return false;
    }
    recordToken_ = qv::ipc::HandleBroker::Instance().Register(std::move(page));
    return memoryToken_ != 0 && keyedMutexToken_ != 0 && recordToken_ != 0;
}

std::vector<uint8_t> PlaneTextureOwner::Read() {
    // Sized for the surface's own format, as the download below requires: 16 x 8 in RG8 gives 256
    // bytes.
    std::vector<uint8_t> bytes(texture_->GetSize());
    auto download = context_->CreateTextureDownloadTask();
    download->Download(texture_, bytes.data(), texture_->GetFormat());
    (void)download->Release();
    return bytes;
}

}  // namespace qvtest
