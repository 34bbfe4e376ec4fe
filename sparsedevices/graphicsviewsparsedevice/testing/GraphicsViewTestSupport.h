// Support of the graphics view device's tests, here and with the window's display: a manifest of the device alone,
// the device hosted on its own thread beside the stand-in server, sdctl's graphics shortcuts, and every value of a
// field in sdctl's answers. Header-only: every test program that uses it already links the device test support.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sparsedevices/graphicsviewsparsedevice/ContractFrameSource.h"
#include "sparsedevices/graphicsviewsparsedevice/GraphicsCommandHandler.h"
#include "sparsedevices/graphicsviewsparsedevice/GraphicsViewSparseDevice.h"
#include "sparsedevices/sparsedevice/testing/DeviceTestSupport.h"
#include "sparsedevices/sparsedevicehelpers/SparseDeviceMule.h"

namespace qvtest::graphicsview {

inline const std::string kChannelProperties = R"(
      "GraphicsContractChannel": {"Type": "string", "Default": "GraphicsContract"},
      "FrameBufferChannel": {"Type": "string", "Default": "FrameBuffer"},
      "HeadTransformChannel": {"Type": "string", "Default": "HeadTransform"})";

// The device "GraphicsViewSparseDevice" alone with its channels (contract producer; frame-buffer and head transform
// observers); `settings` are configuration settings ("Name": value, ...).
inline std::string GraphicsViewManifest(const std::string& properties = kChannelProperties,
                                        const std::string& settings = "") {
    return R"({
  "ApplicationName": "GraphicsViewTest",
  "Manifests": [{
    "ManifestType": "SparseDevice",
    "DeviceName": "GraphicsViewSparseDevice",
    "DeviceLabel": "Graphics View",
    "DeviceType": "GraphicsView",
    "UpdateHertz": 100,
    "ProducerChannels": ["GraphicsContract"],
    "ObserverChannels": ["FrameBuffer", "HeadTransform"],
    "CustomChannels": [
      {"ChannelName": "GraphicsContract", "ChannelType": "Graphics Contract", "DefaultProducer": "GraphicsViewSparseDevice"},
      {"ChannelName": "FrameBuffer", "ChannelType": "Shared Buffer Data"},
      {"ChannelName": "HeadTransform", "ChannelType": "Transform"}
    ],
    "ConfigurationProperties": {)" +
           properties + R"(},
    "ConfigurationSettings": {)" +
           settings + R"(}
  }]
})";
}

// Every value of the field in sdctl's text output, in order.
inline std::vector<std::string> TextValues(const std::string& output, const std::string& field) {
    std::vector<std::string> values;
    const std::string key = field + ": ";
    for (size_t at = output.find(key); at != std::string::npos; at = output.find(key, at + 1)) {
        if (at != 0 && output[at - 1] != ' ' && output[at - 1] != '\n') {
            continue;
        }
        const size_t start = at + key.size();
        values.push_back(output.substr(start, output.find('\n', start) - start));
    }
    return values;
}

// The device hosted as the program hosts it, beside the stand-in server whose broadcast the test hears.
class HostedGraphicsViewTest : public qvtest::ServerTest {
protected:
    void TearDown() override { host.StopDevice(); }

    bool StartDevice(const std::string& manifest, qv::graphics_contract_provider::GraphicsDevice* display,
                     std::shared_ptr<qv::graphics::DriverInterface::RenderDeviceContext> renderContext,
                     std::shared_ptr<ContractFrameSource> frameSource) {
        ManifestProcessor::ManifestData entry;
        if (!qvtest::LoadManifestEntry(manifest, "GraphicsViewSparseDevice", &entry)) {
            return false;
        }
        GraphicsCommandHandler* handler = nullptr;  // the device makes its own
        return host.StartDevice(entry, nullptr, display, handler, renderContext, frameSource);
    }

    // sdctl's "gfx" shortcut with the arguments; a failed exchange fails the test.
    qvtest::SdctlResult Gfx(const std::vector<std::string>& arguments) {
        std::vector<std::string> command = {"gfx"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        qvtest::SdctlResult result = harness.Sdctl(command);
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        return result;
    }

    SparseDeviceMule<GraphicsViewSparseDevice> host;
};

}  // namespace qvtest::graphicsview
