/*
 * Moves client frames from the device's thread to the window's thread and keeps the latest head
 * pose for the API to build cameras from. SubmitFrame fills the back slot of the triple buffer,
 * PublishFrame gives that slot up, and AcquireLatestFrame lets the window take it.
 * InitFrameTextures has to run before the first SubmitFrame, which refuses a slot without
 * textures. Init connects the head transform channel that Update reads; until then the pose stays
 * as it is.
 */
#include "sparsedevices/graphicsviewsparsedevice/nativewindowgraphics/NativeWindowGraphics.h"

#include <algorithm>
#include <string>

#include <glad/gl.h>

#include "channels.pb.h"
#include "graphicsdriverinterface/gl/GLCopyImageSubData.h"
#include "graphicsdriverinterface/gl/GLSurfaceResource.h"
#include "graphicshelpers/glutils/GLUtils.h"
#include "logging/Logger.h"
#include "messaging/include/ChannelData.h"
#include "messaging/include/ChannelObserverTemplate.h"
#include "resourcesharingservice.pb.h"
#include "shared/utils/protoutils/ProtoUtils.h"
#include "sparsedevices/graphicsviewsparsedevice/GraphicsViewSparseDevice.h"

namespace gcp = qv::graphics_contract_provider;
namespace di = qv::graphics::DriverInterface;

namespace {

const std::vector<int32_t>& SupportedSerializerTypes() {
    static const std::vector<int32_t> types = {qv::rss::ResourceSerializerType_Default,
                                               qv::rss::ResourceSerializerType_GPU};
    return types;
}

}  // namespace

// The API is given this object's address, so the display must not move while the API is in use.
NativeWindowGraphics::NativeWindowGraphics() : api_(this) {}

NativeWindowGraphics::~NativeWindowGraphics() = default;

void NativeWindowGraphics::SetGraphicsViewDevice(const std::shared_ptr<GraphicsViewSparseDevice>& device) {
    std::lock_guard<std::mutex> lock(graphicsViewDeviceMutex_);
    graphicsViewDevice_ = device;
}

// Locking the weak reference keeps the device alive for as long as the caller holds the result.
// The result is empty when no device was set or its host has destroyed it.
std::shared_ptr<GraphicsViewSparseDevice> NativeWindowGraphics::GraphicsViewDevice() const {
    std::lock_guard<std::mutex> lock(graphicsViewDeviceMutex_);
    return graphicsViewDevice_.lock();
}

bool NativeWindowGraphics::Init(ConfigurationState& /*configuration*/) {
    // Set before the device is looked up, so that even a failed Init turns Update's message about
    // a missing device into an error.
    initCalled_ = true;
    std::shared_ptr<GraphicsViewSparseDevice> device = GraphicsViewDevice();
    if (!device) {
        QV_LOG_ERROR("Failed to find GraphicsViewSparseDevice");
        return false;
    }
    const qv::cfg::Variant& name =
        device->GetManifestData().configuration.GetMutableValue(kHeadTransformChannelProperty);
    Channel* channel = device->FindObserverChannel(
        name.value_case() == qv::cfg::Variant::kStringValue ? name.string_value() : std::string());
    // The cast gives null for a missing channel as well as for one that carries another type, so
    // the single test below covers both.
    headTransformChannel_ = dynamic_cast<HeadTransformObserver*>(channel);
    if (headTransformChannel_ == nullptr) {
        QV_LOG_ERROR("Failed to find head transform channel property %s", kHeadTransformChannelProperty);
        return false;
    }
    return true;
}

bool NativeWindowGraphics::Shutdown() {
    headTransformChannel_ = nullptr;
    return true;
}

bool NativeWindowGraphics::Update() {
    if (!GraphicsViewDevice()) {
        // Said once. The application hands the device over right after its host started it, and the device updates
        // in the meantime: before graphics production was first asked for, that is no error.
        if (!deviceMissingLogged_) {
            if (initCalled_) {
                QV_LOG_ERROR("Failed to find GraphicsViewSparseDevice");
            } else {
                QV_LOG_VERBOSE("Failed to find GraphicsViewSparseDevice");
            }
            deviceMissingLogged_ = true;
        }
        return false;
    }
    // Arms the message again, so a device that goes away later is reported once more.
    deviceMissingLogged_ = false;
    if (headTransformChannel_ == nullptr) {
        return true;
    }
    // Only the latest pose counts. The queue is emptied afterwards so that a later update does not
    // pick up an older transform.
    std::shared_ptr<IData> newest = headTransformChannel_->PopNewestData();
    headTransformChannel_->ClearData();
    // With nothing received the cast yields null and the previous pose stays in force.
    if (auto* item = dynamic_cast<ProtoMessageDataTemplate<qv::ch::TransformChannelDataEvent>*>(newest.get())) {
        SdkTransform transform{};
        ProtoUtils::ConvertTo(item->event.transform(), &transform);
        headRotation_ = transform.rotation;
        headPosition_ = transform.position;
    }
    return true;
}

void NativeWindowGraphics::GetHeadPose(SdkQuaternionf& rotation, SdkVec3f& position) {
    rotation = headRotation_;
    position = headPosition_;
}

bool NativeWindowGraphics::SubmitFrame(const gcp::GraphicsFrameInfo& /*frame*/, const gcp::FrameSurfaces& surfaces) {
    const di::GLSurfaceResource* colour = di::AsGLSurface(surfaces.first.get(), "SubmitFrame");
    if (colour == nullptr) {
        return false;
    }
    const uint32_t back = frames_.BackSlot();
    // Texture name 0 means that InitFrameTextures has not filled this slot yet; eye 0 stands for
    // both eyes.
    if (slots_[back][0] == 0) {
        QV_LOG_ERROR("SubmitFrame: the window's frame textures do not exist");
        return false;
    }
    // A surface smaller than an eye, or with fewer layers than eyes, gives what it has.
    const auto width = static_cast<GLsizei>(std::min(colour->GetWidth(), kEyeWidth));
    const auto height = static_cast<GLsizei>(std::min(colour->GetHeight(), kEyeHeight));
    // For example, a 1600 x 900 surface with one layer gives 1280 x 900 texels to eye 0, and eye 1
    // is not written.
    const uint32_t eyes = std::min(colour->GetLayers(), kEyeCount);
    const auto source = static_cast<GLuint>(colour->GetNativeHandle());
    // The copies keep the texels as they are; whether they are sRGB-encoded goes with the slot to the window.
    const bool srgb = colour->GetFormat() == di::TextureFormat::SRGBA8;
    slotSrgbEncoded_[back] = srgb;
    for (uint32_t eye = 0; eye < eyes; ++eye) {
        // Both names reach the same storage, so the window can read through slots_ whichever one
        // the copy went to.
        const uint32_t target = srgb && srgbSlots_[back][eye] != 0 ? srgbSlots_[back][eye] : slots_[back][eye];
        qv::graphics::GLCopyImageSubData(source, colour->GetTarget(), 0, 0, 0, static_cast<GLint>(eye), target,
                                         GL_TEXTURE_2D, 0, 0, 0, 0, width, height, 1, false, false);
    }
    return true;
}

void NativeWindowGraphics::PublishFrame(uint64_t /*frameHandle*/) {
    // The copies were made in the device thread's context: complete before the window's context reads the slot.
    // (Without loaded OpenGL, nothing was copied.)
    if (glad_glFinish != nullptr) {
        glFinish();
    }
    // Read before publishing, because the exchange changes the back slot: from the initial state
    // 6, slot 0 is handed over and slot 1 becomes the back slot.
    const uint32_t slot = frames_.BackSlot();
    frames_.Publish();
    if (publishHook_) {
        publishHook_(slot);
    }
    // Taken and let go so that the window's thread is either waiting already or sees the new frame in its test.
    { std::lock_guard<std::mutex> lock(framePublishedMutex_); }
    framePublished_.notify_all();
}

bool NativeWindowGraphics::WaitForNewFrame(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(framePublishedMutex_);
    // The test only looks at the new-frame bit; AcquireLatestFrame clears it. It also catches a
    // frame published before the wait began and ignores spurious wake-ups.
    return framePublished_.wait_until(lock, until,
                                      [this] { return (frames_.GetState() & FrameTripleBuffer::kNewFrameBit) != 0; });
}

void NativeWindowGraphics::GetSupportedSerializerTypes(std::vector<int32_t>& types) {
    types = SupportedSerializerTypes();
}

// Each round fills the back slot, then publishes and acquires to bring up the next one. From state
// 6 the back slot is 0, 1, then 2, and the third acquire restores state 6 with nothing new. The
// device thread must not publish meanwhile, or a slot could be missed.
void NativeWindowGraphics::InitFrameTextures() {
    headRotation_ = {0.0f, 0.0f, 0.0f, 1.0f};
    headPosition_ = {0.0f, 0.0f, 0.0f};
    FrameView views[kEyeCount];
    for (uint32_t round = 0; round < FrameTripleBuffer::kSlotCount; ++round) {
        const uint32_t back = frames_.BackSlot();
        for (uint32_t eye = 0; eye < kEyeCount; ++eye) {
            if (!qv::GLCreateSrgbStorageWithRgbaView(kEyeWidth, kEyeHeight, slots_[back][eye], srgbSlots_[back][eye])) {
                // Without texture views a plain RGBA8 texture is used, and the zero storage name
                // makes SubmitFrame copy every format into it.
                slots_[back][eye] = qv::GLCreateTexture(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, kEyeWidth, kEyeHeight);
                srgbSlots_[back][eye] = 0;
            }
        }
        frames_.Publish();
        // Called only to rotate the slots; the views are discarded.
        AcquireLatestFrame(views);
    }
}

bool NativeWindowGraphics::AcquireLatestFrame(FrameView* views) {
    if (!frames_.Acquire()) {
        return false;
    }
    const uint32_t front = frames_.FrontSlot();
    for (uint32_t eye = 0; eye < kEyeCount; ++eye) {
        // The view points at the stored texture name, so it must not outlive this object.
        views[eye] = FrameView{eye, &slots_[front][eye]};
    }
    return true;
}
