#include "resourcesharingservice/resourcesharingservicelib/GPUResourceSerializer.h"

#include <mutex>

#include "logging/LogRepeatLimiter.h"
#include "logging/Logger.h"
#include "resourcesharingservice/resourcesharingservicelib/SurfaceFormatMapping.h"
#include "shared/utils/RecentSet.h"

namespace qv::graphics::ResourceSharingService {

namespace {

// Every layer of the source into the same layer of the target, whole.
bool CopyLayers(const std::shared_ptr<di::SurfaceResource>& source, di::SurfaceResource& target) {
    bool copied = true;
    for (uint32_t layer = 0; layer < source->GetLayers(); ++layer) {
        copied =
            target.CopyFrom(source, 0, 0, layer, 0, 0, layer, source->GetWidth(), source->GetHeight(), 1) && copied;
    }
    return copied;
}

// What a peer's description names for the import: handles that name something (0 would ask the driver for new
// memory instead of importing) and memory that covers every texel of the surface it describes.
bool IsImportable(const qv::rss::GPUResourceSerializerInfo& info, const SurfaceShape& shape) {
    if (info.memory_handle() == 0 || info.semaphore_handle() == 0 || info.memory_size() < shape.ByteSize()) {
        QV_LOG_ERROR(
            "Refusing external memory 0x%llx (semaphore 0x%llx) of %llu bytes for a %u x %u surface with "
            "%u layers",
            static_cast<unsigned long long>(info.memory_handle()),
            static_cast<unsigned long long>(info.semaphore_handle()),
            static_cast<unsigned long long>(info.memory_size()), shape.width, shape.height, shape.layers);
        return false;
    }
    return true;
}

void ReleaseSurface(std::shared_ptr<di::SurfaceResource>& surface) {
    if (surface) {
        (void)surface->Release();
        surface.reset();
    }
}

// The semaphores that a receiver's wait timed out on, for every serializer of the process (made on first use, never
// destroyed): a peer that never signals its semaphore costs the receiving thread one bounded wait, not one per frame,
// also under new resource ids.
class BarredSemaphores {
public:
    static BarredSemaphores& Instance() {
        static auto* barred = new BarredSemaphores;
        return *barred;
    }
    bool Contains(uint64_t token) {
        std::lock_guard lock(mutex_);
        return tokens_.Contains(token);
    }
    void Add(uint64_t token) {
        std::lock_guard lock(mutex_);
        tokens_.Add(token);
    }

private:
    std::mutex mutex_;
    qv::RecentSet<uint64_t> tokens_{GPUResourceSerializer::kMaxBarredSemaphores};
};

}  // namespace

bool GPUResourceSerializer::Init(const qv::rss::ResourceSerializer& config,
                                 std::shared_ptr<di::RenderDeviceContext> context) {
    config_ = config;
    context_ = std::move(context);
    if (!context_ || !context_->IsGPUSharingEnabled()) {
        return false;
    }
    const std::shared_ptr<di::RenderDevice> device = context_->GetRenderDevice();
    if (!device) {
        return false;
    }
    gpuInfo_ = device->GetGPUInfo();
    return true;
}

bool GPUResourceSerializer::Release() {
    if (!externalSurface_) {
        return true;
    }
    const bool released = externalSurface_->Release();
    externalSurface_.reset();
    return released;
}

void GPUResourceSerializer::ReleaseExternalSurface() {
    ReleaseSurface(externalSurface_);
}

std::shared_ptr<di::SurfaceResource> GPUResourceSerializer::CreateExportedSurface(const SurfaceShape& shape) {
    auto surface = context_->CreateSurfaceResourceFromExternalMemory(shape.width, shape.height, shape.format,
                                                                     shape.layers, 0, 0, 0);
    if (!surface) {
        QV_LOG_ERROR("Failed to create a shared %u x %u surface with %u layers", shape.width, shape.height,
                     shape.layers);
        return nullptr;
    }
    surface->GetExternalMemory()->SignalSemaphore();
    // Without the flush the signal never reaches the semaphore, and the peer would wait for the surface for good.
    if (!context_->Flush(nullptr, {})) {
        QV_LOG_ERROR("Failed to hand over a shared %u x %u surface with %u layers", shape.width, shape.height,
                     shape.layers);
        ReleaseSurface(surface);
        return nullptr;
    }
    return surface;
}

std::future<qv::rss::SerializationResult> GPUResourceSerializer::AsyncSerialize(
    std::shared_ptr<SharedResource> resource, qv::rss::SharedResource* description, const uint8_t** data,
    uint64_t* size) {
    if (!resource) {
        return ReadyResult(qv::rss::Result_Failure, Uuid::Null());
    }
    return ReadyResult(Serialize(*resource, description, data, size), resource->GetId());
}

qv::rss::Result GPUResourceSerializer::Serialize(SharedResource& resource, qv::rss::SharedResource* description,
                                                 const uint8_t** data, uint64_t* size) {
    const std::shared_ptr<di::SurfaceResource> source = resource.GetSurface();
    if (!context_ || !source) {
        QV_LOG_ERROR("Resource has no surface to serialize");
        return qv::rss::Result_Failure;
    }
    const std::optional<qv::rss::SurfaceResourceFormat> format = GetFormatPb(source->GetFormat());
    if (!format) {
        return qv::rss::Result_Failure;
    }
    const SurfaceShape shape = SurfaceShape::Of(*source);
    if (!externalSurface_ || !shape.Matches(*externalSurface_)) {
        if (externalSurface_) {
            // The receiver may still be copying out of the old memory.
            externalSurface_->GetExternalMemory()->WaitSemaphore();
            ReleaseExternalSurface();
        }
        externalSurface_ = CreateExportedSurface(shape);
        if (!externalSurface_) {
            return qv::rss::Result_Failure;
        }
    }
    const std::shared_ptr<di::ExternalMemory> memory = externalSurface_->GetExternalMemory();
    // Vulkan waits when the work is flushed: a wait that fails there drops the copy and fails the flush.
    bool waited = memory->WaitSemaphore();
    const bool copied = waited && CopyLayers(source, *externalSurface_);
    if (waited) {
        memory->SignalSemaphore();
        waited = context_->Flush(nullptr, {});
    }
    if (!waited) {
        // The receiver kept the semaphore (or went away): this frame is not shared, the next one uses new memory.
        QV_LOG_WARNING("Creating external surface, because of failure of WaitSemaphore");
        ReleaseExternalSurface();
        externalSurface_ = CreateExportedSurface(shape);
        return qv::rss::Result_Failure;
    }
    if (!copied) {
        QV_LOG_ERROR("Failed to copy the surface into shared memory");
        return qv::rss::Result_Failure;
    }
    DescribeSurface(resource.GetId(), *source, *format, GetType(), description);
    qv::rss::GPUResourceSerializerInfo* info = description->mutable_serializer()->mutable_gpu_info();
    info->set_memory_handle(memory->GetMemoryHandle());
    info->set_semaphore_handle(memory->GetSemaphoreHandle());
    info->set_memory_size(memory->GetMemorySize());
    info->set_gpu_hash(gpuInfo_.GetHash());
    *data = payload_.data();
    *size = payload_.size();
    return qv::rss::Result_Success;
}

std::future<qv::rss::SerializationResult> GPUResourceSerializer::AsyncDeserialize(
    const qv::rss::SharedResource& description, std::shared_ptr<SharedResource> resource, const uint8_t* /*data*/,
    uint64_t /*size*/) {
    const Uuid id = IdOf(description);
    if (!resource) {
        return ReadyResult(qv::rss::Result_Failure, id);
    }
    return ReadyResult(Deserialize(description, *resource), id);
}

qv::rss::Result GPUResourceSerializer::Deserialize(const qv::rss::SharedResource& description,
                                                   SharedResource& resource) {
    const qv::rss::GPUResourceSerializerInfo& info = description.serializer().gpu_info();
    if (info.gpu_hash() != gpuInfo_.GetHash()) {
        QV_LOG_ERROR_LIMITED("Shared surface from another GPU (hash 0x%llx, this GPU's 0x%llx)",
                             static_cast<unsigned long long>(info.gpu_hash()),
                             static_cast<unsigned long long>(gpuInfo_.GetHash()));
        return qv::rss::Result_GPUMismatch;
    }
    if (!context_) {
        return qv::rss::Result_Failure;
    }
    const std::optional<SurfaceShape> shape = ReadSurfaceShape(description);
    if (!shape || !IsImportable(info, *shape)) {
        return qv::rss::Result_Failure;
    }
    const std::shared_ptr<di::SurfaceResource> local = resource.GetSurface();
    std::shared_ptr<di::SurfaceResource> replacement;
    const bool importNeeded = !local || !externalSurface_ || !shape->Matches(*local) ||
                              externalSurface_->GetExternalMemory()->GetMemoryHandle() != info.memory_handle();
    // The semaphore this frame waits for: the description's for a new import, else the one imported before.
    const uint64_t semaphore =
        importNeeded ? info.semaphore_handle() : externalSurface_->GetExternalMemory()->GetSemaphoreHandle();
    if (BarredSemaphores::Instance().Contains(semaphore)) {
        QV_LOG_ERROR_LIMITED("Semaphore 0x%llx is barred: it was not signalled within a wait",
                             static_cast<unsigned long long>(semaphore));
        return qv::rss::Result_Failure;
    }
    if (importNeeded) {
        // The new surface is made first, so that a failure leaves the resource as it was.
        replacement = context_->CreateSurfaceResource(shape->width, shape->height, shape->format, shape->layers);
        if (!replacement) {
            QV_LOG_ERROR("Failed to create a %u x %u surface with %u layers", shape->width, shape->height,
                         shape->layers);
            return qv::rss::Result_Failure;
        }
        ReleaseExternalSurface();
        externalSurface_ = context_->CreateSurfaceResourceFromExternalMemory(
            shape->width, shape->height, shape->format, shape->layers, info.memory_handle(), info.semaphore_handle(),
            info.memory_size());
        if (!externalSurface_) {
            ReleaseSurface(replacement);
            return qv::rss::Result_Failure;
        }
        // A failure here fails the copy's flush below as well, which reports it.
        (void)context_->Flush(nullptr, {});
    }
    const std::shared_ptr<di::ExternalMemory> memory = externalSurface_->GetExternalMemory();
    if (!memory->WaitSemaphore()) {
        BarredSemaphores::Instance().Add(memory->GetSemaphoreHandle());
        QV_LOG_ERROR("Semaphore 0x%llx was not signalled within the wait: it is barred",
                     static_cast<unsigned long long>(memory->GetSemaphoreHandle()));
        ReleaseSurface(replacement);
        return qv::rss::Result_Failure;
    }
    // The frame goes into the new surface before the resource gets it, so that a failure leaves the resource as it
    // was; Vulkan waits for the semaphore only when the copy is flushed.
    const std::shared_ptr<di::SurfaceResource> target = replacement ? replacement : local;
    const bool copied = CopyLayers(externalSurface_, *target);
    memory->SignalSemaphore();
    if (!context_->Flush(nullptr, {}) || !copied) {
        QV_LOG_ERROR("Failed to copy the shared surface");
        ReleaseSurface(replacement);
        return qv::rss::Result_Failure;
    }
    if (replacement) {
        if (local) {
            (void)local->Release();
        }
        resource.SetSurface(replacement);
    }
    return qv::rss::Result_Success;
}

}  // namespace qv::graphics::ResourceSharingService
