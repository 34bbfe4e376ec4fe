// Answers the graphics requests of client applications on the graphics view device: CreateClient, DestroyClient,
// GetRenderTargets, GetClipExtents, StartNewContract and SetFrameTimingHint. Each request becomes calls on the device
// and on its display's graphics API; the member fills the reply, which the table sends.
#pragma once

#include "graphics.pb.h"
#include "sparsedevices/graphicsviewsparsedevice/GraphicsContract.h"
#include "sparsedevices/sparsedevice/DeviceCommandHandler.h"

class GraphicsViewSparseDevice;

class GraphicsCommandHandler : public DeviceCommandHandler<GraphicsViewSparseDevice> {
public:
    static constexpr const char* kResolutionScaleProperty = "GraphicsResolutionScale";
    static constexpr const char* kCodecTypeProperty = "GraphicsCodecType";

    GraphicsCommandHandler() = default;
    ~GraphicsCommandHandler() override = default;

    void RegisterHandlers(SupportedCommands& supportedCommands) override;

    virtual void OnCreateClient(const qv::sd::CreateClient& request, qv::sd::CreateClient_Reply& reply);
    virtual void OnDestroyClient(const qv::sd::DestroyClient& request, qv::sd::DestroyClient_Reply& reply);
    virtual void OnGetRenderTargets(const qv::sd::GetRenderTargets& request, qv::sd::GetRenderTargets_Reply& reply);
    virtual void OnGetClipExtents(const qv::sd::GetClipExtents& request, qv::sd::GetClipExtents_Reply& reply);
    virtual void OnStartNewContract(const qv::sd::StartNewContract& request, qv::sd::StartNewContract_Reply& reply);
    virtual void OnSetFrameTimingHint(const qv::sd::SetFrameTimingHint& request,
                                      qv::sd::SetFrameTimingHint_Reply& reply);

private:
    // The display and its API; null without a device or display.
    qv::graphics_contract_provider::GraphicsDevice* Display() const;
    qv::graphics_contract_provider::GraphicsAPIInterface* Api() const;
};
