/*
 * Answers the graphics requests of client applications by passing them to the device, its display
 * and the display's graphics API, and converting between protobuf messages and the provider's
 * structures. RegisterHandlers ties each request type to one method, and the methods keep no state
 * of their own. Creating a client brings up graphics production on the device, destroying it ends
 * production, and a new contract goes through the device rather than straight to the API. Where
 * the API is needed but absent, the reply carries kResultNotCarriedOut.
 */
#include "sparsedevices/graphicsviewsparsedevice/GraphicsCommandHandler.h"

#include <string>
#include <vector>

#include "logging/LogRepeatLimiter.h"
#include "logging/Logger.h"
#include "resourcesharingservice.pb.h"
#include "shared/utils/protoutils/ProtoUtils.h"
#include "shared/virtualdevicedatatypes/VariantUtils.h"
#include "sparsedevices/graphicsviewsparsedevice/GraphicsMessages.h"
#include "sparsedevices/graphicsviewsparsedevice/GraphicsViewSparseDevice.h"

namespace gcp = qv::graphics_contract_provider;
using graphics_messages::ToQVResult;

namespace {

constexpr const char* kNoCodec = "NONE";
constexpr const char* kH264Codec = "H264";

}  // namespace

void GraphicsCommandHandler::RegisterHandlers(SupportedCommands& supportedCommands) {
    using H = GraphicsCommandHandler;
    using namespace qv::sd;
    // A request type reaches this class only through a line here, so a new handler has to be added
    // to this list as well.
    RequestTable on(*this, supportedCommands, kDeviceHandlerKey);
    on.Lenient<CreateClient>(&H::OnCreateClient);
    on.Lenient<DestroyClient>(&H::OnDestroyClient);
    on.Lenient<GetRenderTargets>(&H::OnGetRenderTargets);
    on.Lenient<GetClipExtents>(&H::OnGetClipExtents);
    on.Lenient<StartNewContract>(&H::OnStartNewContract);
    on.Lenient<SetFrameTimingHint>(&H::OnSetFrameTimingHint);
}

// Null when there is no device or the device has no display; callers must test for it.
gcp::GraphicsDevice* GraphicsCommandHandler::Display() const {
    return GetDevice() != nullptr ? GetDevice()->GetGraphicsDevice() : nullptr;
}

// Folds a missing device, a missing display and a missing API into one null, so a handler needs a
// single test.
gcp::GraphicsAPIInterface* GraphicsCommandHandler::Api() const {
    gcp::GraphicsDevice* display = Display();
    return display != nullptr ? display->GetGraphicsAPI() : nullptr;
}

void GraphicsCommandHandler::OnCreateClient(const qv::sd::CreateClient& request, qv::sd::CreateClient_Reply& reply) {
    QV_LOG_INFO_LIMITED("GraphicsCommandHandler::OnCreateClient");
    const qv::sd::Options& options = request.options();
    gcp::GraphicsClientOptions clientOptions{};
    clientOptions.flags = options.graphics_flags();
    // Formats come from the client and are checked before anything is touched: if either has no
    // counterpart, the request ends here without changing the scale or starting production.
    if (!ProtoUtils::ConvertToChecked(options.color_format(), &clientOptions.color_format) ||
        !ProtoUtils::ConvertToChecked(options.depth_format(), &clientOptions.depth_format)) {
        reply.set_result(ToQVResult(gcp::kResultNotCarriedOut));
        return;
    }
    gcp::GraphicsDevice* display = Display();
    gcp::GraphicsAPIInterface* api = Api();
    ConfigurationState& configuration = GetDevice()->GetManifestData().configuration;

    // 1.0, no scaling, is the fallback when the property gives no usable number. The scale is
    // handed to the API before production starts and before the client is created below.
    const float scale =
        GetVariantFloat(kResolutionScaleProperty, configuration.GetValue(kResolutionScaleProperty), 1.0f);
    QV_LOG_VERBOSE("GraphicsAPI Requesting resolution scale %f", scale);
    if (api != nullptr) {
        api->SetResolutionScale(scale);
    }

    if (display != nullptr) {
        std::vector<int32_t> types;
        display->GetSupportedSerializerTypes(types);
        for (int32_t type : types) {
            // The display reports plain integers, so each is checked against the protobuf enum
            // before the cast. An unknown one is logged and left out, and the rest of the list is
            // still sent.
            if (qv::rss::ResourceSerializerType_IsValid(type)) {
                reply.add_serializer_types(static_cast<qv::rss::ResourceSerializerType>(type));
            } else {
                QV_LOG_ERROR("Display names serializer type %d, which does not exist", type);
            }
        }
    }

    const qv::cfg::Variant& codec = configuration.GetValue(kCodecTypeProperty);
    // A codec is named in the reply only for a string that is neither empty nor NONE. An unknown
    // name draws a warning and leaves the codec unset, but the request goes on.
    if (codec.value_case() == qv::cfg::Variant::kStringValue && !codec.string_value().empty() &&
        codec.string_value() != kNoCodec) {
        QV_LOG_VERBOSE("Graphics codec type %s", codec.string_value().c_str());
        if (codec.string_value() == kH264Codec) {
            reply.mutable_codec()->set_type(qv::rss::Codec_CodecType_CodecType_H264);
        } else {
            QV_LOG_WARNING_LIMITED("Unknown codec type %s", codec.string_value().c_str());
        }
    }

    // Production has to be up before the API is asked for a client, so the order of the two
    // operands matters. If it fails, CreateClient is not called.
    if (GetDevice()->InitializeGraphicsProduction() && api != nullptr) {
        reply.set_result(ToQVResult(api->CreateClient(&clientOptions)));
    } else {
        reply.set_result(ToQVResult(gcp::kResultNotCarriedOut));
    }
    // Set whatever the result was, and false when there is no display.
    reply.set_device_flag(display != nullptr && display->GetDeviceFlag());
}

void GraphicsCommandHandler::OnDestroyClient(const qv::sd::DestroyClient& /*request*/,
                                             qv::sd::DestroyClient_Reply& reply) {
    QV_LOG_INFO_LIMITED("GraphicsCommandHandler::OnDestroyClient");
    reply.set_result(ToQVResult(GetDevice()->EndGraphicsProduction() ? gcp::kResultOk : gcp::kResultNotCarriedOut));
}

void GraphicsCommandHandler::OnGetRenderTargets(const qv::sd::GetRenderTargets& /*request*/,
                                                qv::sd::GetRenderTargets_Reply& reply) {
    QV_LOG_VERBOSE("GraphicsCommandHandler::OnGetRenderTargets");
    // Zeroed, so that without an API the reply carries zeros and no stray values.
    gcp::GraphicsRenderTargets targets{};
    gcp::GraphicsAPIInterface* api = Api();
    gcp::QVResult result = api != nullptr ? api->GetRenderTargets(&targets) : gcp::kResultNotCarriedOut;

    qv::sd::RenderTargetsInfo* info = reply.mutable_render_targets();
    info->set_num_virtual_cameras(targets.virtual_camera_count);
    info->set_near_clip_limit(targets.min_clip_distance);
    info->set_far_clip_limit(targets.max_clip_distance);
    for (const gcp::GraphicsRenderBuffer& buffer : targets.buffers) {
        qv::sd::RenderBufferInfo* entry = info->add_buffers();
        qv::sd::SurfaceFormat colorFormat{};
        qv::sd::SurfaceFormat depthFormat{};
        // Both formats are converted into locals first, so an entry gets its colour and depth
        // either together or not at all. A failure also overrides a good result from the API and
        // ends the loop. Entries added by then stay in the reply, so the result, not the number of
        // buffers, tells whether the list is complete.
        if (!ProtoUtils::ConvertToChecked(buffer.color.format, &colorFormat) ||
            !ProtoUtils::ConvertToChecked(buffer.depth.format, &depthFormat)) {
            result = gcp::kResultNotCarriedOut;
            break;
        }
        entry->mutable_color()->set_format(colorFormat);
        entry->mutable_color()->set_width(buffer.color.width);
        entry->mutable_color()->set_height(buffer.color.height);
        entry->mutable_depth()->set_format(depthFormat);
        entry->mutable_depth()->set_width(buffer.depth.width);
        entry->mutable_depth()->set_height(buffer.depth.height);
    }
    reply.set_result(ToQVResult(result));
}

void GraphicsCommandHandler::OnGetClipExtents(const qv::sd::GetClipExtents& /*request*/,
                                              qv::sd::GetClipExtents_Reply& reply) {
    QV_LOG_VERBOSE("GraphicsCommandHandler::OnGetClipExtents");
    gcp::GraphicsClipExtents extents{};
    gcp::GraphicsAPIInterface* api = Api();
    const gcp::QVResult result = api != nullptr ? api->GetClipExtents(&extents) : gcp::kResultNotCarriedOut;
    reply.set_result(ToQVResult(result));
    // Filled in on failure too; with no API the extents are the zeros set above.
    graphics_messages::FillClipExtents(extents, reply.mutable_clip_extents());
}

void GraphicsCommandHandler::OnStartNewContract(const qv::sd::StartNewContract& request,
                                                qv::sd::StartNewContract_Reply& reply) {
    gcp::GraphicsFrameParams params{};
    ProtoUtils::ConvertTo(request.frame_params(), &params);
    gcp::GraphicsFrameInfo frame{};
    gcp::GraphicsClipExtentsEx clipExtents{};
    // The id and the result start at 0 and OK, which is what the reply would carry if NewContract
    // left them alone.
    uint64_t contractId = 0;
    int32_t result = gcp::kResultOk;
    // Kept in a local because NewContract takes the interval by pointer.
    const uint64_t frameIntervalMs = request.frame_interval_ms();
    const int32_t code = GetDevice()->NewContract(&params, contractId, frame, clipExtents, &frameIntervalMs, result);

    // Two separate outcomes are passed on: the code that NewContract returns and the graphics
    // result it writes through its last argument. Cameras, extents and id are copied whatever
    // these say, so a client has to look at the outcomes first.
    reply.set_return_code(static_cast<qv::sd::StartNewContract_ReturnCode>(code));
    reply.set_result(ToQVResult(result));
    graphics_messages::FillVirtualCameras(frame, reply.mutable_virtual_cameras());
    ProtoUtils::ConvertTo(clipExtents, reply.mutable_clip_extents());
    reply.set_contract_id(contractId);
}

void GraphicsCommandHandler::OnSetFrameTimingHint(const qv::sd::SetFrameTimingHint& request,
                                                  qv::sd::SetFrameTimingHint_Reply& reply) {
    QV_LOG_VERBOSE("GraphicsCommandHandler::OnSetFrameTimingHint");
    gcp::GraphicsAPIInterface* api = Api();
    // The hint goes to the API unchanged, and the device's production and contracts are not
    // involved.
    reply.set_result(
        ToQVResult(api != nullptr ? api->SetFrameTimingHint(request.frame_timing_hint()) : gcp::kResultNotCarriedOut));
}
