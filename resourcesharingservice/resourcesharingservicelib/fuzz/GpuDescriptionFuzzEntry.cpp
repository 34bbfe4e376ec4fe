/*
 * Runs the descriptions of a parsed package through a real GPUResourceSerializer whose context,
 * device, surfaces and memory are plain objects that hold only numbers. The rules are checked in
 * two places: the context and surfaces trap while the serializer is still calling them, and the
 * loop compares the resource with its description after a success. Context, serializer and
 * resource are made once per input and live through the whole loop, so each description meets what
 * the ones before it left behind. One static GPU identity serves both the device and the hash
 * given to the seeds.
 */
#include "resourcesharingservice/resourcesharingservicelib/fuzz/GpuDescriptionFuzzEntry.h"

#include <memory>
#include <optional>

#include "graphicsdriverinterface/include/TextureFormat.h"
#include "logging/Logger.h"
#include "resourcesharingservice/resourcesharingservicelib/GPUResourceSerializer.h"
#include "resourcesharingservice/resourcesharingservicelib/SerializationResults.h"

namespace {

namespace di = qv::graphics::DriverInterface;
namespace rss = qv::graphics::ResourceSharingService;

// A package holds a few descriptions; more add nothing but time.
constexpr int kMaxDescriptions = 8;

// Traps instead of using assert, so the checks also stop the process in builds that define NDEBUG.
void Require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// The seeds carry this GPU's hash and the seed test expects its exact number, so a change here
// that alters the hash needs new seeds and a new number there.
const di::GPUInfo& FuzzedGpu() {
    static const di::GPUInfo gpu("qv-fuzz", "software");
    return gpu;
}

// Both ways of making a surface come through here. The bounds are inclusive: an extent of 1 or of
// exactly kMaxSurfaceExtent passes, 0 traps.
void RequireSurfaceShape(uint32_t width, uint32_t height, uint32_t layers, di::TextureFormat format) {
    Require(width >= 1 && width <= rss::kMaxSurfaceExtent && height >= 1 && height <= rss::kMaxSurfaceExtent);
    Require(layers >= 1 && layers <= rss::kMaxSurfaceLayers);
    Require(di::IsSurfaceFormat(format));
}

// The handles are kept as bare numbers and are neither opened nor closed. The semaphore calls
// succeed at once, so synchronisation cannot be what fails a deserialisation.
class FuzzMemory : public di::ExternalMemory {
public:
    FuzzMemory(di::ExternalHandle memory, di::ExternalHandle semaphore, uint64_t size)
        : memory_(memory), semaphore_(semaphore), size_(size) {}
    bool Release() override { return true; }
    di::ExternalHandle GetMemoryHandle() const override { return memory_; }
    di::ExternalHandle GetSemaphoreHandle() const override { return semaphore_; }
    bool SignalSemaphore() override { return true; }
    bool WaitSemaphore() override { return true; }
    uint64_t GetMemorySize() const override { return size_; }

private:
    di::ExternalHandle memory_;
    di::ExternalHandle semaphore_;
    uint64_t size_;
};

// A surface's shape only; a copy succeeds when its region lies within both surfaces of one format.
class FuzzSurface : public di::SurfaceResource {
public:
    // The memory is null for a surface made by CreateSurfaceResource and set for an imported one.
    FuzzSurface(uint32_t width, uint32_t height, uint32_t layers, di::TextureFormat format,
                std::shared_ptr<di::ExternalMemory> memory)
        : width_(width), height_(height), layers_(layers), format_(format), memory_(std::move(memory)) {}
    uint64_t GetNativeHandle() const override { return 0; }
    bool Release() override { return true; }
    bool CopyFrom(std::shared_ptr<SurfaceResource> source, uint32_t sourceX, uint32_t sourceY, uint32_t sourceLayer,
                  uint32_t destinationX, uint32_t destinationY, uint32_t destinationLayer, uint32_t width,
                  uint32_t height, uint32_t layerCount) override {
        // The null test has to come first, since the format is read through the pointer.
        Require(source != nullptr && source->GetFormat() == format_);
        // Widened before adding, or the sum could wrap: a sourceX of 4294967295 and a width of 2
        // give 1 in 32 bits, which would pass, but 4294967297 in 64 bits, which traps.
        Require(uint64_t{sourceX} + width <= source->GetWidth() && uint64_t{sourceY} + height <= source->GetHeight() &&
                uint64_t{sourceLayer} + layerCount <= source->GetLayers());
        Require(uint64_t{destinationX} + width <= width_ && uint64_t{destinationY} + height <= height_ &&
                uint64_t{destinationLayer} + layerCount <= layers_);
        return true;
    }
    uint32_t GetWidth() const override { return width_; }
    uint32_t GetHeight() const override { return height_; }
    uint32_t GetLayers() const override { return layers_; }
    // Tightly packed, without row padding. The first factor is widened because 65536 x 65536 alone
    // is already 0 in 32 bits.
    uint64_t GetSize() const override { return uint64_t{width_} * height_ * layers_ * di::BytesPerTexel(format_); }
    di::TextureFormat GetFormat() const override { return format_; }
    uint32_t GetNativeFormat() const override { return 0; }
    std::shared_ptr<di::ExternalMemory> GetExternalMemory() const override { return memory_; }

private:
    uint32_t width_;
    uint32_t height_;
    uint32_t layers_;
    di::TextureFormat format_;
    std::shared_ptr<di::ExternalMemory> memory_;
};

class FuzzDevice : public di::RenderDevice {
public:
    std::shared_ptr<di::RenderDeviceContext> CreateRenderDeviceContext() override { return nullptr; }
    std::shared_ptr<di::RenderDeviceContext> CreateRenderDeviceContextFromNative(void*) override { return nullptr; }
    // Must be the GPU behind FuzzedGpuHash, otherwise descriptions that carry that hash would stop
    // at the serializer's GPU check.
    di::GPUInfo GetGPUInfo() override { return FuzzedGpu(); }
    void* GetNativeDevice() override { return nullptr; }
};

// A context that makes shapes instead of GPU objects and checks every surface and import it is asked for.
class FuzzContext : public di::RenderDeviceContext {
public:
    di::RenderContextType GetRenderContextType() const override { return di::RenderContextType::Vulkan; }
    bool Release() override { return true; }
    std::shared_ptr<di::RenderDeviceContext> CreateSharedContext() override { return nullptr; }
    void* GetNativeContext() override { return nullptr; }
    std::shared_ptr<di::RenderDevice> GetRenderDevice() const override { return device_; }
    bool MakeCurrent() override { return true; }
    // Nothing is ever queued, so there is nothing to flush, and the fence is left untouched;
    // CreateFenceResource below gives none.
    bool Flush(std::shared_ptr<di::FenceResource>, const di::SemaphoreSet&) override { return true; }
    std::shared_ptr<di::SurfaceResource> CreateSurfaceResource(uint32_t width, uint32_t height,
                                                               di::TextureFormat format, uint32_t layers) override {
        RequireSurfaceShape(width, height, layers, format);
        return std::make_shared<FuzzSurface>(width, height, layers, format, nullptr);
    }
    std::shared_ptr<di::SurfaceResource> CreateSurfaceResourceFromNative(void*, uint32_t, uint32_t) override {
        return nullptr;
    }
    std::shared_ptr<di::SurfaceResource> CreateSurfaceResourceFromExternalMemory(
        uint32_t width, uint32_t height, di::TextureFormat format, uint32_t layers, di::ExternalHandle memoryHandle,
        di::ExternalHandle semaphoreHandle, uint64_t allocationSize) override {
        // A receiver only imports: null handles would ask for new memory instead.
        Require(memoryHandle != 0 && semaphoreHandle != 0);
        // Comes before the size check, so that the product below has bounded factors and a surface
        // format to take the texel size from.
        RequireSurfaceShape(width, height, layers, format);
        // More memory than needed is accepted, less is not: 4 x 4 texels in 2 layers of RGBA8 need
        // 4 * 4 * 2 * 4 = 128 bytes, so 127 traps.
        Require(allocationSize >= uint64_t{width} * height * layers * di::BytesPerTexel(format));
        auto memory = std::make_shared<FuzzMemory>(memoryHandle, semaphoreHandle, allocationSize);
        return std::make_shared<FuzzSurface>(width, height, layers, format, memory);
    }
    std::shared_ptr<di::Adapter> CreateAdapter(di::ExternalHandle, uint32_t, uint32_t, di::TextureFormat) override {
        return nullptr;
    }
    void SetSharingGate(std::shared_ptr<di::SharingGate>) override {}
    bool IsGPUSharingEnabled() override { return true; }
    std::shared_ptr<di::FenceResource> CreateFenceResource(const di::SemaphoreSet&) override { return nullptr; }
    std::shared_ptr<di::SemaphoreResource> CreateSemaphoreResource() override { return nullptr; }
    std::shared_ptr<di::TextureDownloadTask> CreateTextureDownloadTask() override { return nullptr; }
    std::shared_ptr<di::TextureUploadTask> CreateTextureUploadTask() override { return nullptr; }
    std::shared_ptr<di::TextureClearTask> CreateTextureClearTask() override { return nullptr; }
    di::PassThroughRecord PassThrough(di::PassThroughRecord record) override { return record; }

private:
    // One device for the context's whole life, so repeated GetRenderDevice calls return the same
    // object.
    std::shared_ptr<di::RenderDevice> device_ = std::make_shared<FuzzDevice>();
};

}  // namespace

uint64_t FuzzedGpuHash() {
    return FuzzedGpu().GetHash();
}

void PrepareGpuDescriptionFuzzing() {
    // The static's initialiser runs on the first call only, so calling this for every input costs
    // just a check.
    static const bool prepared = [] {
        Logger::Instance().SetLevel(kLogLevelFatal);
        Logger::Instance().SetFilter([](const LogRecord&) { return false; });
        return true;
    }();
    (void)prepared;
}

// Returns 0 for refused and for accepted input alike; a broken rule shows only as a trap.
int FuzzGpuDescriptions(const uint8_t* data, size_t size) {
    PrepareGpuDescriptionFuzzing();
    qv::rss::ResourcePackage package;
    // The partial parse accepts messages whose required fields are missing, so incomplete
    // descriptions reach the serializer too.
    if (!package.ParsePartialFromArray(data, static_cast<int>(size))) {
        return 0;
    }
    // Made anew for each input, so no surface or serializer state of an earlier input can
    // influence this one.
    auto context = std::make_shared<FuzzContext>();
    rss::GPUResourceSerializer serializer;
    qv::rss::ResourceSerializer config;
    config.set_type(qv::rss::ResourceSerializerType_GPU);
    // A failing Init has to trap: otherwise every input could pass without testing anything.
    Require(serializer.Init(config, context));
    // Shared by all descriptions of the input: when the first describes 4 x 4 and the second 8 x
    // 8, the second finds the 4 x 4 surface in place.
    auto resource = std::make_shared<rss::SharedResource>(nullptr, nullptr, nullptr, nullptr);
    int described = 0;
    for (const qv::rss::SharedResource& description : package.resources()) {
        // Failed descriptions count too. The eighth still runs; the ninth makes the count 9 and
        // ends the loop.
        if (++described > kMaxDescriptions) {
            break;
        }
        // Waiting here keeps two deserialisations from working on the resource at once. The
        // payload is null with size 0, so the description is the only input.
        const qv::rss::SerializationResult result =
            serializer.AsyncDeserialize(description, resource, nullptr, 0).get();
        // A refusal is an ordinary outcome for arbitrary bytes. The resource stays as the refusal
        // left it and goes to the next description.
        if (result.result() != qv::rss::Result_Success) {
            continue;
        }
        // What succeeded left the resource with a surface of the shape described.
        const std::optional<rss::SurfaceShape> shape = rss::ReadSurfaceShape(description);
        // The order matters: the shape and the surface must both be known to exist before Matches
        // dereferences them.
        Require(shape.has_value() && resource->GetSurface() != nullptr && shape->Matches(*resource->GetSurface()));
    }
    (void)serializer.Release();
    return 0;
}
