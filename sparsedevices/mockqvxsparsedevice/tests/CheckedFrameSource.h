// A frame source for the end-to-end tests of the program: the program's own (the resource viewer), whose colour
// surfaces are read back once per contract before the device takes them. Each eye of the client stand-in's test
// pattern carries its eye and the contract id in its texels, so a frame whose texels are not those of the contract
// its sender tagged it with (a stale or torn import) shows here, whatever the window draws later.
//
// It logs, at error level, "Frame check: contract N layer L shows ..." for every frame that differs, and when the
// device shuts it down, at info level, "Frame check: F frames, S stale, N surfaces, shapes WxHxL ...": N counts the
// distinct surface objects that carried the frames (a receiver that imports once per shape and reuses the import
// shows one per shape run), the shapes are those seen in order of their first frame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "graphicsdriverinterface/include/DriverInterface.h"
#include "sparsedevices/graphicsviewsparsedevice/ContractFrameSource.h"

namespace qvtest {

class CheckedFrameSource : public ContractFrameSource {
public:
    CheckedFrameSource(std::shared_ptr<ContractFrameSource> source,
                       std::shared_ptr<qv::graphics::DriverInterface::RenderDeviceContext> context)
        : source_(std::move(source)), context_(std::move(context)) {}

    void SetReceiveSources(const std::vector<std::string>& addresses) override {
        source_->SetReceiveSources(addresses);
    }
    void Sync() override { source_->Sync(); }
    std::vector<ReadySurface> GetReadySurfaces() override;
    void Shutdown() override;

private:
    void Check(uint64_t contractId, const std::shared_ptr<qv::graphics::DriverInterface::SurfaceResource>& surface);

    std::shared_ptr<ContractFrameSource> source_;
    std::shared_ptr<qv::graphics::DriverInterface::RenderDeviceContext> context_;
    std::shared_ptr<qv::graphics::DriverInterface::TextureDownloadTask> download_;
    std::vector<uint8_t> texels_;
    uint64_t lastChecked_ = 0;  // contract id
    uint64_t frames_ = 0;
    uint64_t stale_ = 0;
    std::shared_ptr<qv::graphics::DriverInterface::SurfaceResource> lastSurface_;  // kept: its address stays unique
    uint64_t surfaces_ = 0;
    std::string lastShape_;
    std::string shapes_;
};

}  // namespace qvtest
