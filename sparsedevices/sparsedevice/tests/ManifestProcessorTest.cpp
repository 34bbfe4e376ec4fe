/*
 * Feeds manifest text to ManifestProcessor and checks the resulting entries together with the log
 * records, then writes configurations out and reads them back. Device and Multi assemble the JSON,
 * and Names shows the order in which entries are held. A LogCapture is created ahead of the reads,
 * because many cases differ only in what is logged. Reading either fills the processor with
 * entries sorted by device name or fails, and the tests pin down what a failure leaves behind. The
 * configuration tests rely on the same reader to prove that the written text is complete.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "shared/virtualdevicedatatypes/PropertyUtils.h"
#include "shared/virtualdevicedatatypes/VariantUtils.h"
#include "sparsedevices/sparsedevice/ManifestProcessor.h"

using qv::cfg::Variant;

namespace {

// Keeps the processor's order and any duplicates, so one comparison checks sorting and count
// together.
std::vector<std::string> Names(const ManifestProcessor& processor) {
    std::vector<std::string> names;
    for (const auto& entry : processor.GetDatas()) {
        names.push_back(entry.deviceName);
    }
    return names;
}

// A minimal device manifest for a "Manifests" list.
std::string Device(const std::string& name, const std::string& type = "SparseDevice", const std::string& extra = "") {
    // The arguments are pasted in without escaping, so name and type must be plain text, and extra
    // must be finished JSON members without a leading comma. Device("A", "SparseDevice",
    // "\"UpdateHertz\": 5") ends in "DeviceType": "Headpose", "UpdateHertz": 5}.
    return R"({"ManifestType": ")" + type + R"(", "DeviceName": ")" + name + R"(", "DeviceType": "Headpose")" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

// Elements are inserted as they are, so a test can also pass "null" or "5" to get a list element
// that is no object. The text names the application but gives it no label.
std::string Multi(const std::vector<std::string>& devices) {
    std::string text = R"({"ApplicationName": "App", "Manifests": [)";
    for (size_t i = 0; i < devices.size(); ++i) {
        text += (i ? ", " : "") + devices[i];
    }
    return text + "]}";
}

// Shared by three tests, so a change here reaches the copy and saved-configuration tests too. The
// head device is listed first although it sorts second, and the eye device leaves out its label to
// exercise the fallback.
const char kExample[] = R"({
  // comments are allowed and dropped
  "ApplicationName": "MockQVXSparseDevices",
  "ApplicationLabel": "Mock QVX",
  "Manifests": [
    {
      "ManifestType": "SparseDevice",
      "DeviceName": "HeadposeSparseDevice",
      "DeviceLabel": "Head Pose",
      "DeviceType": "Headpose",
      "UpdateHertz": "realtime",
      "ProducerChannels": ["HeadTrackingState", "HeadTransform"],
      "CustomChannels": [
        {"ChannelName": "HeadTrackingState", "ChannelType": "Head Tracking State", "DefaultProducer": "HeadposeSparseDevice"},
        {"ChannelName": "HeadTransform", "ChannelLabel": "Head transform", "ChannelType": "Transform",
         "DefaultProducer": "HeadposeSparseDevice", "Resizable": true, "UserVisible": false}
      ],
      "EnumerationTypes": {"TrackingQuality": {"Values": ["low", "high"], "Default": "high"}},
      "PropertyCategories": [{"Path": "channels", "Label": "Channels"}],
      "ConfigurationProperties": {
        "HeadTrackingStateChannel": {"Type": "string", "Default": "HeadTrackingState", "Category": "channels", "UserVisible": false},
        "HeadTransformChannel": {"Type": "string", "Default": "HeadTransform", "Category": "channels", "UserVisible": false},
        "HeadposeAcceleration": {"Type": "float", "Default": 0.15, "LowerLimit": 0.0, "UpperLimit": 1.0, "OutOfRangeHandling": "clamp"},
        "Quality": {"Type": "TrackingQuality"}
      },
      "ConfigurationSettings": {"HeadposeAcceleration": 0.2}
    },
    {
      "ManifestType": "SparseDevice",
      "DeviceName": "EyeTrackingSparseDevice",
      "DeviceType": "EyeTracking",
      "UpdateHertz": 60,
      "AutomapProducerChannels": false,
      "ProducerChannels": ["EyeFixation", "EyeTrackingState"],
      "ObserverChannels": ["HeadTransform"],
      "CustomChannels": [{"ChannelName": "EyeFixation", "ChannelType": "Transform"}],
      "ConfigurationSettings": {"EyeFixationTransformChannel": "EyeFixation"}
    }
  ]
})";

// Walks through one full manifest and checks explicit values next to the defaults that fill the
// gaps.
TEST(ManifestProcessor, ReadsTheExampleManifest) {
    qvtest::LogCapture log;
    ManifestProcessor processor;
    ASSERT_TRUE(processor.ProcessManifestString(kExample)) << log.Dump();
    EXPECT_EQ(processor.GetApplicationData().applicationName, "MockQVXSparseDevices");
    EXPECT_EQ(processor.GetApplicationData().applicationLabel, "Mock QVX");
    EXPECT_FALSE(processor.GetApplicationData().noAutoMapping);
    // Entries are sorted by device name, so the eye device precedes the head device despite the
    // order in the text.
    EXPECT_EQ(Names(processor), (std::vector<std::string>{"EyeTrackingSparseDevice", "HeadposeSparseDevice"}));

    const auto* head = processor.FindData("HeadposeSparseDevice");
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->deviceLabel, "Head Pose");
    EXPECT_EQ(head->deviceType, "Headpose");
    EXPECT_EQ(head->updateHertz, 30.0f);
    EXPECT_TRUE(head->automapProducerChannels);
    EXPECT_EQ(head->producerChannels, (std::vector<std::string>{"HeadTrackingState", "HeadTransform"}));
    ASSERT_EQ(head->customChannels.size(), 2u);
    const ChannelDescriptor& state = *head->customChannels[0];
    EXPECT_EQ(state.name, "HeadTrackingState");
    // The first channel gives no label, resizable flag or visibility: the label falls back to the
    // channel name, and the flags to not resizable and visible.
    EXPECT_EQ(state.label, "HeadTrackingState");
    EXPECT_EQ(state.type, "Head Tracking State");
    EXPECT_EQ(state.defaultProducer, "HeadposeSparseDevice");
    EXPECT_FALSE(state.resizable);
    EXPECT_TRUE(state.userVisible);
    const ChannelDescriptor& transform = *head->customChannels[1];
    EXPECT_EQ(transform.label, "Head transform");
    EXPECT_TRUE(transform.resizable);
    EXPECT_FALSE(transform.userVisible);

    // The pointer from FindData is to const data here, so the value change below is made on a
    // copy.
    ConfigurationState configuration = head->configuration;
    // The setting 0.2 takes precedence over the property's default of 0.15.
    EXPECT_EQ(configuration.GetValue("HeadposeAcceleration").float_value(), 0.2f);
    // "Quality" has neither a setting nor a default of its own; "high" comes from the default of
    // its enumeration type.
    EXPECT_EQ(configuration.GetValue("Quality").string_value(), "high");
    EXPECT_EQ(configuration.GetValue("HeadTransformChannel").string_value(), "HeadTransform");
    auto acceleration = configuration.GetProperties().Find("HeadposeAcceleration");
    ASSERT_TRUE(acceleration);
    // The text says "float", but a property with limits gets a type of its own, named after the
    // property with "SimpleType" appended.
    EXPECT_EQ(acceleration->common_property().type(), "HeadposeAccelerationSimpleType");
    // With "clamp" as the out-of-range handling, 3.0 is stored as the upper limit 1.0.
    configuration.SetValue("HeadposeAcceleration", 3.0f);
    EXPECT_EQ(configuration.GetValue("HeadposeAcceleration").float_value(), 1.0f);

    const auto* eye = processor.FindData("EyeTrackingSparseDevice");
    ASSERT_NE(eye, nullptr);
    EXPECT_EQ(eye->deviceLabel, "EyeTrackingSparseDevice");
    EXPECT_EQ(eye->updateHertz, 60.0f);
    EXPECT_FALSE(eye->automapProducerChannels);
    EXPECT_EQ(eye->observerChannels, (std::vector<std::string>{"HeadTransform"}));
    // A setting without a declared property still gets one: its type is taken from the value, and
    // it is hidden from the user.
    auto implicit = eye->configuration.GetProperties().Find("EyeFixationTransformChannel");
    ASSERT_TRUE(implicit);
    EXPECT_EQ(implicit->common_property().type(), "string");
    EXPECT_FALSE(implicit->common_property().user_visible());
    // Omitting optional fields, such as the eye device's label, must not produce a warning.
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0) << log.Dump();
}

// Words are matched without regard to case, and numbers pass through unchanged, even -3. A quoted
// number is a word: "30" in quotes is rejected, while a bare 120 is accepted. An explicit null is
// an error too, unlike leaving the field out.
TEST(ManifestProcessor, UpdateHertzWordsAndNumbers) {
    struct Case {
        const char* json;
        bool ok;
        float rate;
        const char* message;
    };
    const Case cases[] = {
        {R"("realtime")", true, 30.0f, nullptr},
        {R"("RealTime")", true, 30.0f, nullptr},
        {R"("Standard")", true, 10.0f, nullptr},
        {R"("UNLIMITED")", true, 1001.0f, nullptr},
        {"0.5", true, 0.5f, nullptr},
        {"120", true, 120.0f, nullptr},
        {"-3", true, -3.0f, nullptr},
        {"true", false, 0.0f, "UpdateHertz should be a numeric or a string"},
        {"[30]", false, 0.0f, "UpdateHertz should be a numeric or a string"},
        {"null", false, 0.0f, "UpdateHertz should be a numeric or a string"},
        {R"("fast")", false, 0.0f, "UpdateHertz should be standard, realtime, or unlimited"},
        {R"("30")", false, 0.0f, "UpdateHertz should be standard, realtime, or unlimited"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        qvtest::LogCapture log;
        ManifestProcessor processor;
        // The value is spliced in as raw JSON, which is why the word cases carry their own quotes.
        const bool ok = processor.ProcessManifestString(
            std::string(
                R"({"ManifestType": "SparseDevice", "DeviceName": "D", "DeviceType": "Generic", "UpdateHertz": )") +
            c.json + "}");
        ASSERT_EQ(ok, c.ok) << log.Dump();
        if (ok) {
            EXPECT_EQ(processor.GetDatas().at(0).updateHertz, c.rate);
        } else {
            EXPECT_TRUE(processor.GetDatas().empty());
            // Exactly one error record is expected, so reporting the same problem twice would fail
            // as well.
            EXPECT_EQ(log.Count(kLogLevelError, c.message), 1) << log.Dump();
            for (const auto& entry : log.Records()) {
                // Other messages may have been captured too; only records with the expected text
                // must carry the raw flag.
                if (entry.message == c.message) {
                    EXPECT_TRUE(entry.raw);
                }
            }
        }
    }
}

// Manifests that must fail with a given error record, leaving no entry behind.
TEST(ManifestProcessor, RejectedManifests) {
    // One row checks one message. The first text appears in two rows because it produces two
    // errors.
    struct Case {
        std::string text;
        const char* message;
    };
    // The same defect can give different messages by position. A root without a usable
    // "ManifestType" is refused for its type, while a list element such as 5 is refused for its
    // missing "DeviceName". Rows with a valid "A" ahead of the bad element also show that entries
    // already read are dropped again.
    const Case cases[] = {
        {R"({"ApplicationName": "App"})", "Manifest does not contain a ManifestType field which is required"},
        {R"({"ApplicationName": "App"})", "Invalid Manifest type"},
        {R"({"ManifestType": "Device", "DeviceName": "D", "DeviceType": "Generic"})", "Invalid Manifest type"},
        {R"({"ManifestType": "sparsedevice", "DeviceName": "D", "DeviceType": "Generic"})", "Invalid Manifest type"},
        {R"({"ManifestType": ["SparseDevice"], "DeviceName": "D", "DeviceType": "Generic"})", "Invalid Manifest type"},
        {R"({"ManifestType": "SparseDevice", "DeviceType": "Generic"})",
         "Manifest does not contain a DeviceName field which is required"},
        {R"({"ManifestType": "SparseDevice", "DeviceName": "D"})",
         "Manifest does not contain a DeviceType field which is required"},
        {R"({"ManifestType": "Configuration"})", "Manifest does not contain a DeviceName field which is required"},
        {R"({"ManifestType": "SparseDevice", "DeviceName": {"a": 1}, "DeviceType": "Generic"})",
         "DeviceName should be a string"},
        {R"({"ManifestType": "SparseDevice", "DeviceName": "D", "DeviceType": []})", "DeviceType should be a string"},
        {R"({"ManifestType": "SparseDevice", "DeviceName": "D", "DeviceLabel": [], "DeviceType": "Generic"})",
         "DeviceLabel should be a string"},
        {R"({"ApplicationName": ["x"], "ManifestType": "SparseDevice", "DeviceName": "D", "DeviceType": "Generic"})",
         "ApplicationName should be a string"},
        {Multi({Device("A"), Device("B"), Device("A")}),
         "Found duplicate entry for device A in multi-manifest, which is forbidden"},
        {Multi({Device("A", "SparseDevice", R"("ProducerChannels": {})")}), "Producer Channels should be an array"},
        {Multi({Device("A", "SparseDevice", R"("ObserverChannels": "HeadTransform")")}),
         "Observer Channels should be an array"},
        {Multi({Device("A", "SparseDevice", R"("ProducerChannels": [["x"]])")}),
         "ProducerChannels element 0 should be a channel name"},
        {Multi({Device("A", "SparseDevice", R"("CustomChannels": [{"ChannelType": "Transform"}])")}),
         "Custom Channel does not have a ChannelName field which is required"},
        {Multi({Device("A", "SparseDevice", R"("CustomChannels": [{"ChannelName": "C"}])")}),
         "Custom Channel does not have a ChannelType field which is required"},
        {Multi({Device("A", "SparseDevice", R"("CustomChannels": [7])")}),
         "Custom Channel does not have a ChannelName field which is required"},
        {Multi({Device("A", "SparseDevice",
                       R"("CustomChannels": [{"ChannelName": "C", "ChannelType": "T", "Resizable": "yes"}])")}),
         "Resizable should be a boolean"},
        {Multi({Device("A", "SparseDevice", R"("Constants": [])")}), "Constants is not an object"},
        {Multi({Device("A", "SparseDevice", R"("ConfigurationProperties": {"P": {}})")}),
         "ConfigurationProperties for 'A' 'P' should have a Type or Default"},
        {Multi({Device(
             "A", "SparseDevice",
             R"("ConfigurationProperties": {"P": {"Type": "boolean"}}, "ConfigurationSettings": {"P": "maybe"})")}),
         "Configuration setting 'P' has defined Type boolean but value maybe"},
        {Multi({Device("A"), "5"}), "Manifest does not contain a DeviceName field which is required"},
        {"[1, 2]", "Manifest does not contain a ManifestType field which is required"},
        {"42", "Invalid Manifest type"},
        {"{\"ManifestType\": \"SparseDevice\",", "Failed to parse manifest JSON data\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        qvtest::LogCapture log;
        ManifestProcessor processor;
        EXPECT_FALSE(processor.ProcessManifestString(c.text));
        EXPECT_TRUE(processor.GetDatas().empty());
        // Either an exact error record or a mention of the text will do, so a row may give just
        // part of a longer message.
        EXPECT_TRUE(log.Has(kLogLevelError, c.message) || log.Mentions(c.message)) << log.Dump();
    }
}

// The device fields are present here, so the missing type is the sole defect. It must yield both
// records, each once.
TEST(ManifestProcessor, RootWithoutTypeLogsBothErrors) {
    qvtest::LogCapture log;
    ManifestProcessor processor;
    EXPECT_FALSE(processor.ProcessManifestString(R"({"DeviceName": "D", "DeviceType": "Generic"})"));
    EXPECT_EQ(log.Count(kLogLevelError, "Manifest does not contain a ManifestType field which is required"), 1);
    EXPECT_EQ(log.Count(kLogLevelError, "Invalid Manifest type"), 1);
}

// A failing element discards everything, including the entry from the earlier successful read, and
// ends the reading of the list.
TEST(ManifestProcessor, FailedElementEmptiesTheProcessorAndSkipsTheRest) {
    qvtest::LogCapture log;
    ManifestProcessor processor;
    ASSERT_TRUE(processor.ProcessManifestString(Multi({Device("Kept")})));
    // A and C carry the same defect. Had reading gone on after A, the error would be counted
    // twice.
    EXPECT_FALSE(
        processor.ProcessManifestString(Multi({Device("B"), Device("A", "SparseDevice", R"("UpdateHertz": true)"),
                                               Device("C", "SparseDevice", R"("UpdateHertz": false)")})));
    EXPECT_TRUE(processor.GetDatas().empty());
    EXPECT_EQ(log.Count(kLogLevelError, "UpdateHertz should be a numeric or a string"), 1);  // C was not read
}

// A "Manifests" value of the wrong shape is refused before the stored entries are touched, so
// "Kept" survives. This differs from a bad element inside a proper list, which empties the
// processor.
TEST(ManifestProcessor, ManifestsThatIsNotAnArrayKeepsEarlierEntries) {
    qvtest::LogCapture log;
    ManifestProcessor processor;
    ASSERT_TRUE(processor.ProcessManifestString(Multi({Device("Kept")})));
    EXPECT_FALSE(processor.ProcessManifestString(R"({"Manifests": {"a": 1}})"));
    EXPECT_TRUE(log.Has(kLogLevelError, "Found Manifests entry for multiple manifests, but not expected array type"));
    EXPECT_EQ(Names(processor), (std::vector<std::string>{"Kept"}));
}

// Lists that are accepted, with the names expected afterwards in stored order.
TEST(ManifestProcessor, MultiManifestShapes) {
    qvtest::LogCapture log;
    struct Case {
        std::string text;
        std::vector<std::string> names;
    };
    // A null element ends the list without an error: X is kept and Y is never read. Sorting
    // compares bytes, so the uppercase "C" comes before "a" and "b".
    const Case cases[] = {
        {Multi({}), {}},
        {Multi({Device("X"), "null", Device("Y")}), {"X"}},
        {Multi({Device("b"), Device("C"), Device("a")}), {"C", "a", "b"}},  // byte order
        // "Configuration" elements are not checked for duplicates; equal names keep their order.
        {Multi({Device("Z", "Configuration", R"("DeviceLabel": "first")"),
                Device("Z", "Configuration", R"("DeviceLabel": "second")"), Device("Y", "Configuration")}),
         {"Y", "Z", "Z"}},
        // In a list, "ManifestType" of another value reads as a device manifest.
        {Multi({Device("W", "Anything")}), {"W"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ManifestProcessor processor;
        ASSERT_TRUE(processor.ProcessManifestString(c.text)) << log.Dump();
        EXPECT_EQ(Names(processor), c.names);
        EXPECT_EQ(processor.GetApplicationData().applicationName, "App");
        // The list text carries a name but no label, so the label alone takes its default.
        EXPECT_EQ(processor.GetApplicationData().applicationLabel, "Unknown Application");
    }
    ManifestProcessor processor;
    // Index 3 is the row with the two "Z" configurations, so inserting a row above it means
    // changing this index.
    ASSERT_TRUE(processor.ProcessManifestString(cases[3].text));
    // Y sorts to index 0, and the two Z entries follow in the order of the text, which shows that
    // the sort is stable.
    EXPECT_EQ(processor.GetDatas()[1].deviceLabel, "first");
    EXPECT_EQ(processor.GetDatas()[2].deviceLabel, "second");
}

// Shows where the reader is lenient. A "ProducerChannels" value that is not an array is an error,
// but the same mistake in "CustomChannels" or in the automap flag is passed over.
TEST(ManifestProcessor, ChannelListsAndAutomapping) {
    qvtest::LogCapture log;
    ManifestProcessor processor;
    ASSERT_TRUE(processor.ProcessManifestString(
        Multi({Device("A", "SparseDevice",
                      R"("CustomChannels": {"ChannelName": "ignored"}, "AutomapProducerChannels": "no",
           "ProducerChannels": ["p1", 2, true], "ObserverChannels": [])")})))
        << log.Dump();
    const auto& entry = processor.GetDatas().at(0);
    EXPECT_TRUE(entry.customChannels.empty());   // a value that is not an array is ignored
    EXPECT_TRUE(entry.automapProducerChannels);  // so is an automap flag that is not a boolean
    // Scalars in a channel list are turned into text, so the number 2 becomes "2" and true becomes
    // "true".
    EXPECT_EQ(entry.producerChannels, (std::vector<std::string>{"p1", "2", "true"}));
    EXPECT_TRUE(entry.observerChannels.empty());
    // With no "UpdateHertz" in the text the rate stays 0.
    EXPECT_EQ(entry.updateHertz, 0.0f);
}

// The defaults fill in application texts that are still empty, so a value set by the program
// beforehand is not overwritten.
TEST(ManifestProcessor, ApplicationTextsDefaultOnlyWhenEmpty) {
    qvtest::LogCapture log;
    ManifestProcessor processor;
    ASSERT_TRUE(processor.ProcessManifestString(Device("A")));
    EXPECT_EQ(processor.GetApplicationData().applicationName, "UnknownApplication");
    EXPECT_EQ(processor.GetApplicationData().applicationLabel, "Unknown Application");
    // Device texts carry no application name, so a read that applied the default unconditionally
    // would replace this value.
    processor.GetMutableApplicationData().applicationName = "FromCommandLine";
    processor.GetMutableApplicationData().noAutoMapping = true;
    // Reset concerns the entries: afterwards A is gone, while the application data remains.
    processor.Reset();
    ASSERT_TRUE(processor.ProcessManifestString(Device("B")));
    EXPECT_EQ(processor.GetApplicationData().applicationName, "FromCommandLine");  // kept across Reset and reads
    EXPECT_TRUE(processor.GetApplicationData().noAutoMapping);
    EXPECT_EQ(Names(processor), (std::vector<std::string>{"B"}));
}

// A "Configuration" manifest has its own, smaller set of fields. The bad "UpdateHertz",
// "ProducerChannels" and "Constants" values here would each fail a "SparseDevice" manifest, but
// are not looked at.
TEST(ManifestProcessor, SingleConfigurationManifest) {
    qvtest::LogCapture log;
    ManifestProcessor processor;
    ASSERT_TRUE(processor.ProcessManifestString(R"({"ManifestType": "Configuration", "DeviceName": "D",
        "UpdateHertz": "bogus", "ProducerChannels": {}, "Constants": [],
        "ConfigurationProperties": {"Speed": {"Type": "integer", "Default": 2}},
        "ConfigurationSettings": {"Speed": "5"}})"))
        << log.Dump();
    const auto& entry = processor.GetDatas().at(0);
    // No label is given, so the device name is used.
    EXPECT_EQ(entry.deviceLabel, "D");
    EXPECT_EQ(entry.deviceType, "");  // optional here
    EXPECT_EQ(entry.updateHertz, 0.0f);
    ConfigurationState configuration = entry.configuration;
    // The setting is the string "5", but the property is declared as an integer, so it is
    // converted and replaces the default of 2.
    EXPECT_EQ(configuration.GetValue("Speed").int_value(), 5);
}

// An unknown element type does not fail the read. The capture is set to error level, and the
// warning must still come through.
TEST(ManifestProcessor, UndefinedArrayElementTypeIsARawWarningOnly) {
    qvtest::LogCapture log(kLogLevelError);  // shown whatever the level
    ManifestProcessor processor;
    ASSERT_TRUE(processor.ProcessManifestString(
        Device("Dev", "SparseDevice", R"("ArrayTypes": [{"Name": "Arr", "ElementType": "Missing"}])")));
    ASSERT_EQ(log.Count(kLogLevelWarning, "Dev.Arr has undefined element type 'Missing'"), 1) << log.Dump();
    EXPECT_TRUE(log.Records().at(0).raw);
}

// Contrasts the lookups: FindData returns null for an unknown name and changes nothing, while
// GetData adds an entry for it.
TEST(ManifestProcessor, LookupsByName) {
    qvtest::LogCapture log;
    ManifestProcessor processor;
    ASSERT_TRUE(processor.ProcessManifestString(Multi({Device("B"), Device("D")})));
    EXPECT_EQ(processor.FindData("C"), nullptr);
    EXPECT_EQ(processor.GetDatas().size(), 2u);  // FindData creates nothing

    // Lookup by GetData therefore modifies the processor: the new entry has just its name filled
    // in.
    const auto& created = processor.GetData("C");
    EXPECT_EQ(created.deviceName, "C");
    EXPECT_EQ(created.deviceType, "");
    EXPECT_EQ(log.Count(kLogLevelWarning, "Unable to find manifest entry for C, creating empty data..."), 1);
    // The created entry takes its sorted place between B and D instead of going to the end.
    EXPECT_EQ(Names(processor), (std::vector<std::string>{"B", "C", "D"}));
    // The second lookup finds the entry made by the first, so the warning count stays at 1.
    EXPECT_EQ(processor.GetData("C").deviceName, "C");
    EXPECT_EQ(log.Count(kLogLevelWarning, "Unable to find manifest entry for C, creating empty data..."), 1);

    // Without a name the first entry in sorted order is returned, with a warning because there are
    // three to choose from.
    EXPECT_EQ(processor.GetData().deviceName, "B");
    EXPECT_TRUE(log.Has(kLogLevelWarning, "More than one manifest data entry found, returning first data entry"));
    // The mutable lookup refers to the stored entry itself, so the change shows up in a later
    // FindData.
    processor.GetMutableData("D").updateHertz = 5.0f;
    EXPECT_EQ(processor.FindData("D")->updateHertz, 5.0f);
}

// An empty path counts as success with a warning and yields no entries, unlike the path of a
// missing file, which fails.
TEST(ManifestProcessor, EmptyPathReadsNothing) {
    qvtest::LogCapture log;
    ManifestProcessor processor;
    EXPECT_TRUE(processor.ProcessManifest(""));
    EXPECT_TRUE(log.Has(kLogLevelWarning, "Empty path passed to ManifestProcessor::ProcessManifest"));
    EXPECT_TRUE(processor.GetDatas().empty());
    EXPECT_TRUE(log.Has(kLogLevelWarning, "Manifest datas empty"));
    // Asking for the sole entry when there is none creates a blank one, so the processor holds one
    // entry from here on.
    const auto& entry = processor.GetData();
    EXPECT_TRUE(log.Has(kLogLevelWarning, "No manifest data found, creating empty data..."));
    EXPECT_EQ(entry.deviceName, "");
    EXPECT_EQ(entry.updateHertz, 0.0f);
    // A blank entry has automapping on, the same default as an entry read without the flag.
    EXPECT_TRUE(entry.automapProducerChannels);
    EXPECT_EQ(processor.GetDatas().size(), 1u);
}

// Extreme nesting must end in an ordinary false return. The first text is also unterminated; the
// second has balanced brackets, so there the depth of 5000 is what counts.
TEST(ManifestProcessor, DeeplyNestedTextFailsCleanly) {
    qvtest::LogCapture log;
    ManifestProcessor processor;
    EXPECT_FALSE(processor.ProcessManifestString(std::string(100000, '[')));
    EXPECT_FALSE(processor.ProcessManifestString(std::string(5000, '[') + std::string(5000, ']')));
    EXPECT_TRUE(log.Mentions("Failed to parse manifest JSON data")) << log.Dump();
}

// Copying an entry copies shared pointers to its custom channels, not the descriptors. A weak
// pointer watches one descriptor to show exactly when its last owner goes.
TEST(ManifestProcessor, CopiesShareCustomChannelsAndOutliveTheProcessor) {
    qvtest::LogCapture log;
    std::weak_ptr<ChannelDescriptor> watch;
    ManifestProcessor::ManifestData copy;
    {
        ManifestProcessor processor;
        ASSERT_TRUE(processor.ProcessManifestString(kExample));
        copy = processor.GetData("HeadposeSparseDevice");
        ManifestProcessor::ManifestData second = processor.GetData("HeadposeSparseDevice");
        ASSERT_EQ(copy.customChannels.size(), 2u);
        EXPECT_EQ(copy.customChannels[0], second.customChannels[0]);  // one descriptor, shared
        // After this scope the processor and the second copy are destroyed, which leaves the outer
        // copy as the owner that keeps the descriptor alive.
        watch = copy.customChannels[0];
    }
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(copy.customChannels[0]->name, "HeadTrackingState");
    // A channel factory takes its own copy; the entry's descriptors stay usable for the next device start.
    std::unique_ptr<ChannelDescriptor> handedOver(new ChannelDescriptor(*copy.customChannels[1]));
    // Destroying the separate descriptor must leave the one in the entry intact, as the next check
    // confirms.
    handedOver.reset();
    EXPECT_EQ(copy.customChannels[1]->type, "Transform");
    // Assigning a blank entry drops the last reference; if the descriptor were still alive
    // afterwards, something else would be holding it.
    copy = ManifestProcessor::ManifestData();
    EXPECT_TRUE(watch.expired());
}

// ---- Written configurations

ManifestProcessor::ManifestData EntryWithSettings() {
    // Holds ten settings of different kinds plus one without a value. The round-trip test expects
    // exactly ten, so adding a setting here means raising its two counts.
    ManifestProcessor::ManifestData entry;
    entry.deviceName = "Dev";
    entry.deviceLabel = "My Device";
    ConfigurationState& configuration = entry.configuration;
    configuration.SetValue("Int", int64_t{-7});
    configuration.SetValue("Float", 0.2f);
    configuration.SetValue("Bool", true);
    configuration.SetValue("Text", "hello");
    configuration.SetValue("Floats", std::vector<float>{1.5f, -2.0f});
    configuration.SetValue("Ints", std::vector<int32_t>{1, 2, 3});
    configuration.SetValue("Texts", std::vector<std::string>{"a", "b"});
    // A list of one element must come back as a list and not as a single boolean.
    configuration.SetValue("Bools", std::vector<bool>{false});
    Variant map;
    auto* field = map.mutable_named_map()->add_fields();
    field->set_key("k");
    field->mutable_value()->set_string_value("v");
    configuration.SetValue("Map", map);
    // Wraps the map built above in a list of one, so the same content is tested on its own and
    // nested.
    Variant maps;
    *maps.mutable_named_map_list()->add_values() = map.named_map();
    configuration.SetValue("Maps", maps);
    configuration.EnsureValue("Unset");  // holds no value: left out of the written form
    return entry;
}

// Checks the layout of the text first, then that every setting survives reading with both its
// value and its kind.
TEST(ConfigurationManifest, RoundTripThroughTheWrittenText) {
    qvtest::LogCapture log(kLogLevelInfo);
    const ManifestProcessor::ManifestData entry = EntryWithSettings();
    const std::string text = WriteConfigurationManifest(entry);
    EXPECT_EQ(text.substr(0, 2), "{\n");
    EXPECT_NE(text.find("\n   \"DeviceLabel\" : \"My Device\",\n"), std::string::npos) << text;  // styled writer
    EXPECT_NE(text.find("\"ManifestType\" : \"Configuration\""), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
    // A setting without a value must not appear at all, not even as null.
    EXPECT_EQ(text.find("Unset"), std::string::npos) << text;

    ManifestProcessor processor;
    ASSERT_TRUE(processor.ProcessManifestString(text)) << log.Dump();
    const auto& back = processor.GetData();
    EXPECT_EQ(back.deviceName, "Dev");
    EXPECT_EQ(back.deviceLabel, "My Device");
    EXPECT_EQ(back.deviceType, "");
    // Counts the settings really compared, so the test cannot pass with a loop that skipped them.
    size_t compared = 0;
    for (const auto& setting : entry.configuration.GetSettings().GetValues()) {
        if (setting->name() == "Unset") {
            continue;
        }
        SCOPED_TRACE(setting->name());
        auto read = back.configuration.GetSettings().Find(setting->name());
        ASSERT_TRUE(read);
        // Comparing serialized messages also catches a value that returns as another kind, for
        // example an integer read back as a float, which a comparison of printed text could miss.
        EXPECT_EQ(read->value().SerializeAsString(), setting->value().SerializeAsString())
            << VariantToString(read->value(), true) << " vs " << VariantToString(setting->value(), true);
        ++compared;
    }
    EXPECT_EQ(compared, 10u);
    // The size check covers the other direction: the reader must not add settings that the source
    // did not have.
    EXPECT_EQ(back.configuration.GetSettings().Size(), 10u);
}

// Pins the whole text of the smallest case. The keys appear in alphabetical order, and missing
// settings are written as null instead of an empty object.
TEST(ConfigurationManifest, EntryWithoutSettingsWritesNull) {
    qvtest::LogCapture log;
    ManifestProcessor::ManifestData entry;
    entry.deviceName = "Empty";
    entry.deviceLabel = "Empty label";
    const std::string text = WriteConfigurationManifest(entry);
    EXPECT_EQ(text,
              "{\n"
              "   \"ConfigurationSettings\" : null,\n"
              "   \"DeviceLabel\" : \"Empty label\",\n"
              "   \"DeviceName\" : \"Empty\",\n"
              "   \"DeviceType\" : \"\",\n"
              "   \"ManifestType\" : \"Configuration\"\n"
              "}\n");
    ManifestProcessor processor;
    // The reader has to accept that null as "no settings", or an entry without settings could not
    // be loaded again.
    ASSERT_TRUE(processor.ProcessManifestString(text));
    EXPECT_EQ(processor.GetData().deviceLabel, "Empty label");
    EXPECT_TRUE(processor.GetData().configuration.GetSettings().Empty());
}

// The writer keeps the order it is given and the reader sorts, so the positions differ between
// text and result: Zeta is written first and read back last.
TEST(ConfigurationManifest, MultiFormReadsBackSortedWithTypesOfTheReader) {
    qvtest::LogCapture log(kLogLevelInfo);
    std::vector<ManifestProcessor::ManifestData> entries(3);
    entries[0].deviceName = "Zeta";
    entries[0].deviceType = "Headpose";
    // 2.5 has an exact binary form, so the equality check after the trip through text does not
    // depend on rounding.
    entries[0].configuration.SetValue("Rate", 2.5f);
    entries[1].deviceName = "Alpha";
    entries[1].deviceLabel = "A";
    entries[2].deviceName = "Alpha";  // a duplicate name is written and read back as it is
    entries[2].deviceLabel = "A2";
    const std::string text = WriteMultiConfigurationManifest(entries);
    EXPECT_NE(text.find("\"Version\" : 2"), std::string::npos) << text;
    // find returns the first occurrence, so this compares Zeta with the earlier of the two Alpha
    // entries.
    EXPECT_LT(text.find("Zeta"), text.find("Alpha"));  // written in the given order

    ManifestProcessor processor;
    ASSERT_TRUE(processor.ProcessManifestString(text)) << log.Dump();
    // Duplicates pass because the elements are configurations; as device manifests the second
    // "Alpha" would be refused. The labels below show that the two keep their written order.
    EXPECT_EQ(Names(processor), (std::vector<std::string>{"Alpha", "Alpha", "Zeta"}));
    EXPECT_EQ(processor.GetDatas()[0].deviceLabel, "A");
    EXPECT_EQ(processor.GetDatas()[1].deviceLabel, "A2");
    const auto* zeta = processor.FindData("Zeta");
    ASSERT_NE(zeta, nullptr);
    EXPECT_EQ(zeta->deviceType, "Headpose");
    auto rate = zeta->configuration.GetSettings().Find("Rate");
    ASSERT_TRUE(rate);
    EXPECT_EQ(rate->value().float_value(), 2.5f);
}

// Follows a typical save and restore: take an entry from a manifest, change a setting, write it,
// and read it with a second processor.
TEST(ConfigurationManifest, ReadingASavedConfigurationDoesNotTouchTheSource) {
    qvtest::LogCapture log(kLogLevelInfo);
    ManifestProcessor source;
    ASSERT_TRUE(source.ProcessManifestString(kExample));
    ManifestProcessor::ManifestData entry = source.GetData("HeadposeSparseDevice");
    // 0.7 lies within the property's limits of 0 and 1, so it is stored unclamped.
    entry.configuration.SetValue("HeadposeAcceleration", 0.7f);
    ManifestProcessor saved;
    ASSERT_TRUE(saved.ProcessManifestString(WriteConfigurationManifest(entry)));
    ConfigurationState restored = saved.GetData().configuration;
    EXPECT_EQ(restored.GetValue("HeadposeAcceleration").float_value(), 0.7f);
    // The restored state was built from text, so changing it to 0.1 must leave the entry it was
    // written from at 0.7.
    restored.SetValue("HeadposeAcceleration", 0.1f);
    EXPECT_EQ(entry.configuration.GetValue("HeadposeAcceleration").float_value(), 0.7f);
}

}  // namespace
