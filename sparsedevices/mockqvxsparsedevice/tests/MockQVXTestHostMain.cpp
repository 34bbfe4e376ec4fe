// The mock headset program for end-to-end tests: the real application, plus plain sparse devices for manifest
// entries of type "Generic" (each on a host of its own), so that start, quit and shutdown can be watched whatever
// device classes the program hosts so far. With MOCKQVX_TEST_NO_RENDER_DEVICE=1 in its environment no render device
// can be made for the window; with MOCKQVX_TEST_CHECK_FRAMES=1 the graphics view device's frames are read back and
// checked against the contract they answer (CheckedFrameSource.h).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "sparsedevices/mockqvxsparsedevice/MockQVXSparseDeviceApplication.h"
#include "sparsedevices/mockqvxsparsedevice/tests/CheckedFrameSource.h"
#include "sparsedevices/sparsedevice/SparseDevice.h"
#include "sparsedevices/sparsedevicehelpers/SparseDeviceMule.h"

namespace {

bool IsSwitchedOn(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

class TestHostApplication : public MockQVXSparseDeviceApplication {
public:
    TestHostApplication() {
        AddDeviceStarter("Generic", [this](const ManifestProcessor::ManifestData& entry) {
            genericHosts_.push_back(std::make_unique<SparseDeviceMule<SparseDevice>>());
            SparseDeviceType type = SparseDeviceType::Generic;
            return StartSparseDevice(*genericHosts_.back(), entry, type);
        });
    }

    ~TestHostApplication() override { ShutdownThreads(); }

protected:
    std::shared_ptr<qv::graphics::DriverInterface::RenderDevice> CreateRenderDevice() override {
        if (IsSwitchedOn("MOCKQVX_TEST_NO_RENDER_DEVICE")) {
            return nullptr;
        }
        return MockQVXSparseDeviceApplication::CreateRenderDevice();
    }

    std::shared_ptr<ContractFrameSource> CreateFrameSource() override {
        std::shared_ptr<ContractFrameSource> source = MockQVXSparseDeviceApplication::CreateFrameSource();
        if (source && IsSwitchedOn("MOCKQVX_TEST_CHECK_FRAMES")) {
            return std::make_shared<qvtest::CheckedFrameSource>(source, sharedRenderContext_);
        }
        return source;
    }

private:
    std::vector<std::unique_ptr<SparseDeviceMule<SparseDevice>>> genericHosts_;
};

}  // namespace

int main(int argc, char** argv) {
    int exitCode = -1;
    {
        TestHostApplication application;
        if (application.Initialize(argc, argv)) {
            exitCode = application.Run() ? 1 : 0;
        }
    }
    return exitCode;
}
