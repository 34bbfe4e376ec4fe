// Frames of the client stand-in shared as GPU surfaces, as a client application that renders on the GPU shares them:
// each frame's images are uploaded into surfaces of a headless OpenGL context of the client's own, and the
// resource-sharing transport serializes them with the serializer their configuration names (the GPU serializer:
// the surface copied on the GPU into exported memory, described by its handles) into the next frame-buffer package
// of the client's channel. Where the GPU cannot share (or QV_REMOTE_DISABLE_GPU_SHARING=1), the serializer builder
// falls back to the default serializer, which downloads the surfaces into the package instead.
//
// Used on one thread: the OpenGL context is current there from Start to Close.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "graphicsdriverinterface/include/DriverInterface.h"
#include "resourcesharingservice/resourcesharingservicelib/Transport.h"
#include "tools/clientlite/FramePattern.h"

namespace clientlite {

class FrameChannel;

class GpuFrameSender {
public:
    // Packages go into the channel, which must stay open while the sender is used.
    GpuFrameSender(FrameChannel& channel, qv::rss::ResourceSerializerType serializerType);
    ~GpuFrameSender();
    GpuFrameSender(const GpuFrameSender&) = delete;
    GpuFrameSender& operator=(const GpuFrameSender&) = delete;

    // Makes the OpenGL context current on the calling thread and the transport over the channel. False with the
    // reason in `error`.
    bool Start(std::string& error);
    // Uploads the colour image (and the depth image, when given) into surfaces of their shape (made anew when the
    // shape changes), tags both with the contract id and sends them as one package.
    bool Send(const LayeredImage& colour, const LayeredImage* depth, uint64_t tag, std::string& error);
    // The serializer that shared the last frame's colour: the one asked for, or the default one it fell back to.
    qv::rss::ResourceSerializerType SerializerInUse() const;
    // Releases the serializers, the surfaces and the context. Called by the destructor when not before.
    void Close();

private:
    struct Eye;  // one resource: its surface and its image format
    bool Upload(Eye& target, const LayeredImage& image, std::string& error);

    FrameChannel& channel_;
    qv::rss::ResourceSerializerType serializerType_;
    std::shared_ptr<qv::graphics::DriverInterface::RenderDeviceContext> context_;
    std::shared_ptr<qv::graphics::DriverInterface::TextureUploadTask> upload_;
    std::unique_ptr<Eye> colour_;
    std::unique_ptr<Eye> depth_;
    std::unique_ptr<qv::graphics::ResourceSharingService::Transport> transport_;
    std::string linkError_;  // why the channel refused the last package
};

}  // namespace clientlite
