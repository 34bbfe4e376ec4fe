// The identity device end to end: hosted on its own thread as the program hosts it, registered with the stand-in
// server and asked by sdctl; and the log listing of a held profile in-process.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "sparsedevices/identitysparsedevice/IdentityCommandHandler.h"
#include "sparsedevices/identitysparsedevice/IdentitySparseDevice.h"
#include "sparsedevices/sparsedevice/testing/DeviceTestSupport.h"
#include "sparsedevices/sparsedevice/testing/HostedDeviceTest.h"

namespace {

using qvtest::SdctlResult;
using qvtest::TextField;

const char* const kManifest = R"({
  "ApplicationName": "IdentityTest",
  "Manifests": [{
    "ManifestType": "SparseDevice",
    "DeviceName": "IdentitySparseDevice",
    "DeviceLabel": "Identity",
    "DeviceType": "Identity",
    "UpdateHertz": 100
  }]
})";

// The payload bytes sdctl prints with --hex ("# bytes: 08 04"); empty when it printed none.
std::string PrintedBytes(const std::string& output) {
    const std::string key = "# bytes: ";
    const size_t at = output.find(key);
    if (at == std::string::npos) {
        return "";
    }
    const size_t end = output.find('\n', at);
    return output.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

class IdentityDeviceTest : public qvtest::HostedDeviceTest<IdentitySparseDevice> {
protected:
    void SetUp() override {
        HostedDeviceTest::SetUp();
        ASSERT_TRUE(StartFromManifest(kManifest, "IdentitySparseDevice", new IdentityCommandHandler()));
    }

    SdctlResult Send(const std::string& type, const std::string& text) {
        return harness.Sdctl({"--hex", "send", "IdentitySparseDevice", "qv.sd." + type, text});
    }
};

// Every request gets its own reply with result 4 present on the wire, and nothing else: an empty profile where the
// reply has a required profile, handle 0 where it has a handle (field 1 of one asynchronous reply, field 2 of the
// other), no profile in the wait replies. What the request carries changes nothing.
TEST_F(IdentityDeviceTest, EveryRequestIsAnsweredWithResultFourAndNoUserData) {
    struct Case {
        std::string type;
        std::string text;
        std::string bytes;
    };
    const std::string attribute =
        "attributes { key: QVIdentityAttributeKey_Value3 name: \"n\" value: \"v\" is_requested: true "
        "is_granted: false }";
    const Case cases[] = {
        {"QVIdentityGetAttributeNames", "", "08 04 12 02 08 00"},
        {"QVIdentityGetKnownAttributeNames", "attribute_keys: 1 attribute_keys: 7", "08 04 12 02 08 00"},
        {"QVIdentityRequestAttributeValues", "profile { attribute_count: 1 " + attribute + " }", "08 04 12 02 08 00"},
        {"QVIdentityReleaseUserProfile", "", "08 04"},
        {"QVIdentityGetAttributeNamesAsync", "", "0a 02 08 00 10 04"},
        {"QVIdentityGetAttributeNamesWait", "handle { handle: 9 } timeout: 100", "08 04"},
        {"QVIdentityRequestAttributeValuesAsync", "profile { attribute_count: 0 }", "08 04 12 02 08 00"},
        {"QVIdentityRequestAttributeValuesWait", "handle { handle: 0 } timeout: 0", "08 04"},
    };
    // Twice: nothing is kept between requests, so the answers repeat.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.type);
            const SdctlResult answer = Send(c.type, c.text);
            EXPECT_EQ(answer.exitCode, 0) << answer.out << answer.err;
            EXPECT_EQ(answer.out.substr(0, answer.out.find('\n')), "qv.sd." + c.type + ".Reply");
            EXPECT_EQ(TextField(answer.out, "result"), "4");
            EXPECT_EQ(PrintedBytes(answer.out), c.bytes);
        }
    }
}

// The requests are answered without being decoded: unknown fields, missing required fields and bytes that do not
// parse at all get the same reply.
TEST_F(IdentityDeviceTest, RequestsAreAnsweredWhateverTheirBytes) {
    for (const char* payload : {"f8 07 01", "ff ff", "0a 01"}) {
        SCOPED_TRACE(payload);
        const SdctlResult names =
            harness.Sdctl({"--hex", "send-raw", "IdentitySparseDevice", "qv.sd.QVIdentityGetAttributeNames", payload});
        EXPECT_EQ(names.exitCode, 0) << names.out << names.err;
        EXPECT_EQ(PrintedBytes(names.out), "08 04 12 02 08 00");
        const SdctlResult wait = harness.Sdctl(
            {"--hex", "send-raw", "IdentitySparseDevice", "qv.sd.QVIdentityGetAttributeNamesWait", payload});
        EXPECT_EQ(wait.exitCode, 0) << wait.out << wait.err;
        EXPECT_EQ(PrintedBytes(wait.out), "08 04");
    }
}

// The log listing of a held profile: one verbose record per attribute in array order, none below verbose, none
// without a profile.
TEST(IdentityDevicePrintAttrs, ListsTheHeldProfileAtVerboseLevel) {
    IdentitySparseDevice device(new IdentityCommandHandler());
    {
        qvtest::LogCapture log;
        device.PrintAttrs();
        EXPECT_TRUE(log.Records().empty()) << log.Dump();
    }

    IdentityAttributeRecord first{0, "name", "Ada", true, false};
    IdentityAttributeRecord second{3, "email", "ada@example.org", false, true};
    IdentityAttributeRecord third{7, "nick", nullptr, true, true};
    IdentityAttributeRecord* attributes[] = {&first, &second, &third};
    const IdentityProfileRecord profile{3, attributes};
    device.SetHeldProfile(&profile);
    {
        qvtest::LogCapture log(kLogLevelVerbose);
        device.PrintAttrs();
        const std::vector<std::string> expected = {"name = Ada (is_requested = 1, is_granted = 0)",
                                                   "email = ada@example.org (is_requested = 0, is_granted = 1)",
                                                   "nick =  (is_requested = 1, is_granted = 1)"};
        EXPECT_EQ(log.Messages(), expected);
        EXPECT_EQ(log.Count(kLogLevelVerbose, expected[0]), 1);
        EXPECT_TRUE(log.Has(kLogLevelVerbose, "IdentitySparseDevice::PrintAttrs", expected[2])) << log.Dump();
    }
    {
        qvtest::LogCapture log(kLogLevelInfo);
        device.PrintAttrs();
        EXPECT_TRUE(log.Records().empty()) << log.Dump();
    }
    const IdentityProfileRecord empty{0, attributes};
    device.SetHeldProfile(&empty);
    qvtest::LogCapture log;
    device.PrintAttrs();
    EXPECT_TRUE(log.Records().empty()) << log.Dump();
}

}  // namespace
