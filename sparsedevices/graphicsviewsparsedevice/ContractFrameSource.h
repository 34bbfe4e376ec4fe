// What the graphics view device's frame intake needs of the resource viewer that receives client applications'
// shared surfaces through the frame-buffer channel. The device holds one (or none) and uses it on its own thread:
//
//   Init                     SetReceiveSources({"dov:" + the frame-buffer channel's name})
//   every update, while a    Sync(), then GetReadySurfaces(): the device takes, of the surfaces whose context names
//   contract is active       the active contract (contract_info.contract id), the last one in RGBA8 or SRGBA8 as
//                            colour and the last one in Depth32F as depth, and submits them to the display
//   end of production        Sync() once, then ForgetReceived()
//   destruction              Shutdown()
//
// The resource viewer of the resource-sharing service implements it; tests give the device surfaces of their own
// (qvtest::graphicsview::FakeFrameSource in testing/FakeDisplay.h).
//
// What an implementation must keep:
// - Every call comes from the device's host thread, with the device's render context current there (made current in
//   Init, before SetReceiveSources): surfaces are made and filled in that context, which shares its objects with the
//   device window's, so the display copies them on the same thread.
// - A ready surface's GetFormat() is the driver's TextureFormat (RGBA8 0, SRGBA8 5, Depth32F 3), not the number of
//   the shared description: a receiver maps the description's format to the driver's before it offers the surface.
// - The context is the one the sender tagged the resource with (contract_info.contract_id for a frame); a surface
//   without one is never taken as a frame.
// - The device does not keep the surfaces past one update: the source decides when they are released.
// - GetReadySurfaces never blocks for long: it runs on every update of the device while a contract is active.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "graphicsdriverinterface/include/DriverInterface.h"
#include "resourcesharingservice.pb.h"

class ContractFrameSource {
public:
    // One received surface that is ready to use, with the context its sender tagged it with.
    struct ReadySurface {
        qv::rss::ResourceContext context;
        std::shared_ptr<qv::graphics::DriverInterface::SurfaceResource> surface;
    };

    virtual ~ContractFrameSource() = default;

    // The addresses ("link:target") to receive from.
    virtual void SetReceiveSources(const std::vector<std::string>& addresses) = 0;
    // Receives what arrived and lets what is stale expire.
    virtual void Sync() = 0;
    // The ready surfaces in the viewer's order; a surface stays ready until it expires, so a frame is found again on
    // later updates until its contract ends.
    virtual std::vector<ReadySurface> GetReadySurfaces() = 0;
    // Drops every surface received so far: contract ids start again at 1 when production ends, and a frame of the
    // previous session must not be taken for the new session's. A source that keeps nothing need not override it.
    virtual void ForgetReceived() {}
    virtual void Shutdown() = 0;
};
