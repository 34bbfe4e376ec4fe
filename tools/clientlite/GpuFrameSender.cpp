/*
 * Turns drawn images into GPU surfaces and sends them, serialized, through the frame-buffer
 * channel. Start makes the GL context, one shared resource each for colour and depth, and a
 * transport whose single link writes into the channel. Send uploads the images, marks them with
 * the contract id and hands the resources to the transport, which calls back into the link. The
 * link leaves its failure text in linkError_, and Send reads it to tell a channel failure from a
 * serializer failure. Start and Close make the context current but Send does not, so it has to run
 * on the thread that called Start.
 */
#include "tools/clientlite/GpuFrameSender.h"

#include <utility>
#include <vector>

#include "graphicsdriverinterface/gl/GLRenderDevice.h"
#include "resourcesharingservice/resourcesharingservicelib/Link.h"
#include "resourcesharingservice/resourcesharingservicelib/SerializerBuilder.h"
#include "tools/clientlite/FrameChannel.h"

namespace clientlite {

namespace di = qv::graphics::DriverInterface;
namespace rss = qv::graphics::ResourceSharingService;

namespace {

// Serves as both the link's name and the link part of the address in Send; the two have to match
// for a package to reach the link.
constexpr const char* kLinkName = "dov";

// The link of the client's side: every package goes into the client's frame-buffer channel; nothing is received.
class FrameChannelLink : public rss::Link {
public:
    // Keeps references only, so the channel and the error string must outlive the transport that
    // owns this link.
    FrameChannelLink(FrameChannel& channel, std::string& error) : channel_(channel), error_(error) {}

    bool Init() override { return true; }
    bool Shutdown() override { return true; }
    const std::string& GetName() const override { return name_; }
    bool Send(const std::string& /*target*/, const rss::Package* entries) override {
        error_.clear();
        return channel_.Send(*entries, error_);
    }
    bool Receive(const std::string& /*source*/, rss::Package* /*entries*/) override { return false; }

private:
    const std::string name_ = kLinkName;
    FrameChannel& channel_;
    std::string& error_;
};

}  // namespace

// One image kind, colour or depth, with all its layers in a single surface; not one eye of the
// viewer.
struct GpuFrameSender::Eye {
    di::TextureFormat format;
    std::shared_ptr<di::SurfaceResource> surface;
    std::shared_ptr<rss::SharedResource> resource;  // one id for the whole run
};

GpuFrameSender::GpuFrameSender(FrameChannel& channel, qv::rss::ResourceSerializerType serializerType)
    : channel_(channel), serializerType_(serializerType) {}

GpuFrameSender::~GpuFrameSender() {
    Close();
}

bool GpuFrameSender::Start(std::string& error) {
    context_ = di::CreateGLRenderDevice()->CreateRenderDeviceContext();
    if (!context_ || !context_->MakeCurrent()) {
        error = "cannot make an OpenGL context to render into (see the log)";
        context_.reset();
        return false;
    }
    upload_ = context_->CreateTextureUploadTask();
    qv::rss::ResourceSharingConfig config;
    config.mutable_serializer()->set_type(serializerType_);
    colour_ = std::make_unique<Eye>(Eye{di::TextureFormat::SRGBA8, nullptr,
                                        std::make_shared<rss::SharedResource>(nullptr, &config, nullptr, nullptr)});
    depth_ = std::make_unique<Eye>(Eye{di::TextureFormat::Depth32F, nullptr,
                                       std::make_shared<rss::SharedResource>(nullptr, &config, nullptr, nullptr)});
    std::vector<std::unique_ptr<rss::Link>> links;
    links.push_back(std::make_unique<FrameChannelLink>(channel_, linkError_));
    transport_ = std::make_unique<rss::Transport>();
    if (!transport_->Init(std::move(links), std::make_unique<rss::SerializerBuilder>(context_))) {
        error = "cannot start sharing frames (see the log)";
        return false;
    }
    return true;
}

bool GpuFrameSender::Upload(Eye& target, const LayeredImage& image, std::string& error) {
    const auto& surface = target.surface;
    // The surface is remade only when the size or layer count changes: going from 1280 x 960 to
    // 640 x 960 makes a new one, a repeat of the same size reuses it. The new surface is made
    // before the old one is released, so a failure here leaves the old one in place.
    if (!surface || surface->GetWidth() != image.width || surface->GetHeight() != image.height ||
        surface->GetLayers() != image.layers) {
        auto made = context_->CreateSurfaceResource(image.width, image.height, target.format, image.layers);
        if (!made) {
            error = "cannot make a surface of " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                    " x " + std::to_string(image.layers) + " (see the log)";
            return false;
        }
        if (surface)
            (void)surface->Release();
        target.surface = std::move(made);
        target.resource->SetSurface(target.surface);
    }
    if (!upload_->Upload(target.surface, image.bytes.data(), target.format)) {
        error = "cannot upload a frame into its surface (see the log)";
        return false;
    }
    // Marks the upload for a serializer that reads the surface in a context of its own (the default one does).
    if (auto old = target.resource->GetFence())
        (void)old->Release();
    auto fence = context_->CreateFenceResource({});
    target.resource->SetFence(fence);
    if (!context_->Flush(fence, {})) {
        error = "cannot submit a frame's upload (see the log)";
        return false;
    }
    return true;
}

bool GpuFrameSender::Send(const LayeredImage& colour, const LayeredImage* depth, uint64_t tag, std::string& error) {
    qv::rss::ResourceContext context;
    context.mutable_contract_info()->set_contract_id(tag);
    rss::Transport::ResourceList resources;
    if (!Upload(*colour_, colour, error))
        return false;
    // Colour and depth get the same context, so both name the same contract.
    colour_->resource->Touch(context);
    resources.push_back(colour_->resource);
    if (depth != nullptr) {
        if (!Upload(*depth_, *depth, error))
            return false;
        depth_->resource->Touch(context);
        resources.push_back(depth_->resource);
    }
    const std::string address = rss::MakeAddress(kLinkName, "");
    // A serializer that failed one frame (its shared surface was replaced) shares the next attempt.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A serializer failure may never reach the link, so text left from an earlier send would
        // be mistaken for a channel failure.
        linkError_.clear();
        if (transport_->Send(address, resources))
            return true;
        // A channel failure ends the send at once; only a failure without link text gets the
        // second attempt, which reuses the surfaces already uploaded.
        if (!linkError_.empty()) {
            error = linkError_;
            return false;
        }
    }
    error = "the frame of contract " + std::to_string(tag) + " could not be serialized (see the log)";
    return false;
}

// Reads the resource's own config rather than the requested type, which is the answer only before
// Start. Close keeps colour_, so this still works afterwards.
qv::rss::ResourceSerializerType GpuFrameSender::SerializerInUse() const {
    return colour_ ? colour_->resource->GetConfig().serializer().type() : serializerType_;
}

// Does nothing without a context, so repeated calls and the destructor's call are harmless. The
// transport goes first, since its serializers were built on the context and its link refers to
// members here; the context goes last, after the objects made from it.
void GpuFrameSender::Close() {
    if (!context_)
        return;
    context_->MakeCurrent();
    if (transport_)
        transport_->Deinit();
    transport_.reset();
    for (Eye* eye : {colour_.get(), depth_.get()}) {
        if (eye == nullptr)
            continue;
        if (auto fence = eye->resource->GetFence())
            (void)fence->Release();
        if (eye->surface)
            (void)eye->surface->Release();
        eye->resource->SetFence(nullptr);
        eye->resource->SetSurface(nullptr);
        eye->surface.reset();
    }
    if (upload_)
        (void)upload_->Release();
    upload_.reset();
    (void)context_->Release();
    context_.reset();
}

}  // namespace clientlite
