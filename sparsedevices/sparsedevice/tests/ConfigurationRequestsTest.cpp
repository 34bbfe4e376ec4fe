// A peer's configuration requests against a device's configuration: what is stored, what is refused, and how many
// changes (each one an event holding the whole configuration on a device) a request can cause.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "sparsedevicerequests.pb.h"
#include "sparsedevices/sparsedevice/ConfigurationRequests.h"

namespace {

using Limits = PeerConfigurationLimits;

// The fixture pairs one ConfigurationState with a record of its change callbacks. A request goes
// in through Store, the refusal text comes back, and `changed` and Holds show what was kept.
// `changed` only grows, so a test that stores something as preparation clears it before the
// request it examines.
class ConfigurationRequestsTest : public ::testing::Test {
protected:
    ConfigurationRequestsTest() {
        auto property = std::make_shared<qv::cfg::ConfigurationProperty>();
        qv::cfg::CommonProperty* common = property->mutable_common_property();
        common->set_name("Speed");
        common->set_type("float");
        common->mutable_default_value()->set_float_value(1.0f);
        configuration.GetProperties().Register("Speed", property);
        // Each call appends one name in call order, so a test can check how many changes a request
        // caused, which setting each was for, and in what order they came.
        configuration.AddChangeCallback([this](const std::string& name) { changed.push_back(name); });
    }

    static void Add(qv::sd::SetDeviceConfiguration& request, const std::string& name, const std::string& text) {
        qv::cfg::ConfigurationSetting* setting = request.add_settings();
        setting->set_name(name);
        setting->mutable_value()->set_string_value(text);
    }

    // Settings "<prefix>0".."<prefix>(count-1)", each holding `text`.
    static qv::sd::SetDeviceConfiguration Many(const std::string& prefix, int count, const std::string& text = "v") {
        qv::sd::SetDeviceConfiguration request;
        for (int i = 0; i < count; ++i) {
            Add(request, prefix + std::to_string(i), text);
        }
        return request;
    }

    // The result is the refusal text; an empty string means the whole request was taken. A refusal
    // does not imply that nothing was stored, so callers check `changed` or Holds as well.
    std::string Store(const qv::sd::SetDeviceConfiguration& request) {
        return StorePeerSettings(configuration, request.settings(), "TestDevice");
    }

    // Looks at stored settings alone: a registered property without a stored value, such as
    // "Speed" at the start, is not held although it has a default.
    bool Holds(const std::string& name) const { return configuration.GetSettings().Find(name) != nullptr; }

    ConfigurationState configuration;
    std::vector<std::string> changed;
};

TEST_F(ConfigurationRequestsTest, ARequestLongerThanTheLimitStoresNothing) {
    qvtest::LogCapture log;
    // 64 + 1 = 65 settings, "Key0" to "Key64". The count is checked before the first one is
    // stored, so not even the 64 that would fit are kept.
    EXPECT_EQ(Store(Many("Key", Limits::kSettingsPerRequest + 1)),
              "Refused 65 settings in one request: at most 64 are taken");
    EXPECT_TRUE(changed.empty());
    EXPECT_EQ(configuration.GetSettings().Size(), 0u);
    EXPECT_FALSE(log.Mentions("Setting unknown property")) << "refused before the first setting";

    // At the limit every setting is stored, each reported once.
    EXPECT_EQ(Store(Many("Key", Limits::kSettingsPerRequest)), "");
    // The refused request left `changed` empty, so all 64 entries belong to this one.
    EXPECT_EQ(changed.size(), static_cast<size_t>(Limits::kSettingsPerRequest));
    EXPECT_EQ(configuration.GetSettings().Size(), static_cast<size_t>(Limits::kSettingsPerRequest));
}

TEST_F(ConfigurationRequestsTest, ASettingLargerThanTheLimitEndsTheRequestAfterWhatCameBefore) {
    qv::sd::SetDeviceConfiguration request;
    Add(request, "Before", "v");
    // The text alone is 16384 bytes, so with its name the setting is over the limit however the
    // rest is counted.
    Add(request, "Large", std::string(Limits::kSettingBytes, 'x'));
    Add(request, "After", "v");
    const std::string refusal = Store(request);
    // rfind with position 0 matches only at the start, which makes it a prefix check. The byte
    // count that follows in the message is left open, since it depends on how the setting is
    // encoded.
    EXPECT_EQ(refusal.rfind("Cannot set property 'Large': the setting takes ", 0), 0u) << refusal;
    EXPECT_NE(refusal.find("more than the 16384 a setting may take"), std::string::npos) << refusal;
    EXPECT_TRUE(Holds("Before"));
    EXPECT_FALSE(Holds("Large"));
    EXPECT_FALSE(Holds("After"));
    EXPECT_EQ(changed, std::vector<std::string>{"Before"});

    // Just below the limit, name and value together, it is taken.
    qv::sd::SetDeviceConfiguration fits;
    // The text is 16368 bytes and the name 5, which leaves 11 of the 16384 for what the encoding
    // adds.
    Add(fits, "Large", std::string(Limits::kSettingBytes - 16, 'x'));
    EXPECT_EQ(Store(fits), "");
    EXPECT_TRUE(Holds("Large"));
}

TEST_F(ConfigurationRequestsTest, NewKeysAreRefusedOnceTheDeviceHoldsTheMostSettings) {
    // 512 / 64 = 8 full requests, with `stored` going 0, 64, ... 448. The running number is part
    // of the prefix ("Key0_", "Key64_") so that no name repeats; a repeated name would change a
    // setting in place and leave the device short of its limit.
    for (size_t stored = 0; stored < Limits::kStoredSettings; stored += Limits::kSettingsPerRequest) {
        ASSERT_EQ(Store(Many("Key" + std::to_string(stored) + "_", Limits::kSettingsPerRequest)), "");
    }
    ASSERT_EQ(configuration.GetSettings().Size(), Limits::kStoredSettings);
    changed.clear();

    qv::sd::SetDeviceConfiguration request;
    Add(request, "Key0_0", "changed");  // a key it holds: changed in place
    Add(request, "Speed", "2");         // a property, but not stored yet
    Add(request, "Key0_1", "changed");
    // The limit concerns new keys only: "Key0_0" is replaced while the device is full. "Speed"
    // would be number 513 and ends the request, so "Key0_1" stays unchanged although on its own it
    // would have been accepted.
    EXPECT_EQ(Store(request), "Cannot set property 'Speed': the device holds 512 settings, the most it keeps");
    EXPECT_EQ(changed, std::vector<std::string>{"Key0_0"});
    EXPECT_EQ(configuration.GetSettings().Size(), Limits::kStoredSettings);

    // A reset that removes settings makes room again.
    qv::sd::ResetDeviceConfiguration reset;
    reset.add_keys("Key0_1");
    // "Key0_1" is no registered property, so the reset removes its setting: 511 remain and "Speed"
    // can become the 512th.
    EXPECT_EQ(ResetPeerSettings(configuration, reset.keys(), true), "");
    qv::sd::SetDeviceConfiguration speed;
    Add(speed, "Speed", "2");
    EXPECT_EQ(Store(speed), "");
    // The setting was sent as the text "2" and reads back as the float 2, so the value is
    // converted to the property's type on the way in.
    EXPECT_EQ(configuration.GetValue("Speed").float_value(), 2.0f);
}

TEST_F(ConfigurationRequestsTest, TheSettingsTogetherStayWithinTheirLimit) {
    const std::string large(Limits::kSettingBytes - 64, 'y');
    // 262144 / 16384 = 16. The texts are 16320 bytes each and 261120 together, which leaves 1024
    // bytes for the names, the encoding and the "Small" setting below, but far too little for a
    // 17th large text.
    const size_t fitting = Limits::kConfigurationBytes / Limits::kSettingBytes;  // 16 settings of about 16 KiB
    ASSERT_EQ(Store(Many("Big", static_cast<int>(fitting), large)), "");
    qv::sd::SetDeviceConfiguration more;
    // The new size has to take the place of the old one in the sum. Counted on top, 261120 + 16321
    // would already be over 262144 and this setting would be refused.
    Add(more, "Big0", large + "z");  // replacing one keeps the sum nearly the same: taken
    Add(more, "Small", "v");         // taken: a few bytes still fit
    Add(more, "Another", large);
    EXPECT_EQ(Store(more), "Cannot set property 'Another': the device's settings would take more than 262144 bytes");
    EXPECT_TRUE(Holds("Small"));
    EXPECT_FALSE(Holds("Another"));
}

// A NaN is below and above no limit: taken, it would be stored as it came. The setting that holds one ends the
// request with an answer naming it, keeps its value, and the settings before it stay stored.
TEST_F(ConfigurationRequestsTest, ASettingHoldingANaNIsRefusedAndKeepsItsValue) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The fill functions are lambdas without captures, since only those convert to a plain
    // function pointer. That is why the NaN is passed in as an argument.
    struct Case {
        const char* what;
        const char* name;
        void (*fill)(qv::cfg::Variant& value, float nan);
    };
    // The NaN sits at a different depth each time: directly in the value, appearing only once text
    // is converted for a float property, behind a good element of a list, and nested in a field of
    // a map. A check of the top-level float alone would miss the last three.
    const Case cases[] = {
        {"a float property", "Speed", [](qv::cfg::Variant& value, float nan) { value.set_float_value(nan); }},
        {"a float property given as text", "Speed",
         [](qv::cfg::Variant& value, float) { value.set_string_value("nan"); }},
        {"an unknown float list", "Points",
         [](qv::cfg::Variant& value, float nan) {
             value.mutable_float_list()->add_values(1.0f);
             value.mutable_float_list()->add_values(nan);
         }},
        {"a named map list", "Maps",
         [](qv::cfg::Variant& value, float nan) {
             qv::cfg::NamedMapFieldEntry* field = value.mutable_named_map_list()->add_values()->add_fields();
             field->set_key("inner");
             field->mutable_value()->set_float_value(nan);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::LogCapture log;
        // Two cases share "Speed", so each starts by dropping what the previous one left stored.
        configuration.ClearValue(c.name);
        qv::sd::SetDeviceConfiguration kept;
        kept.add_settings()->set_name(c.name);
        kept.mutable_settings(0)->mutable_value()->set_int_value(2);
        ASSERT_EQ(Store(kept), "");
        // Taken from the stored setting rather than from the request, because storing may convert
        // the value. Comparing bytes shows a change of type as well as a change of value.
        const std::string before = configuration.GetSettings().Find(c.name)->SerializeAsString();
        changed.clear();

        qv::sd::SetDeviceConfiguration request;
        Add(request, "Before", "v");
        qv::cfg::ConfigurationSetting* setting = request.add_settings();
        setting->set_name(c.name);
        c.fill(*setting->mutable_value(), nan);
        Add(request, "After", "v");
        EXPECT_EQ(Store(request), std::string("Cannot set property '") + c.name + "': the value holds a NaN");
        EXPECT_EQ(configuration.GetSettings().Find(c.name)->SerializeAsString(), before);
        EXPECT_EQ(changed, std::vector<std::string>{"Before"});
        EXPECT_FALSE(Holds("After"));
        // Removed so that the next case stores "Before" as a new setting instead of meeting the
        // same value already there.
        configuration.ClearValue("Before");
    }
}

TEST_F(ConfigurationRequestsTest, ResetTakesAtMostTheLimitOfKeys) {
    ASSERT_EQ(Store(Many("Key", 3)), "");
    changed.clear();
    qv::sd::ResetDeviceConfiguration reset;
    // The condition is <=, which gives 65 keys, but they cycle through "Key0" to "Key2". The limit
    // therefore counts the keys as sent, duplicates included, not the three distinct settings they
    // name.
    for (int i = 0; i <= Limits::kSettingsPerRequest; ++i) {
        reset.add_keys("Key" + std::to_string(i % 3));
    }
    EXPECT_EQ(ResetPeerSettings(configuration, reset.keys(), true),
              "Refused 65 keys in one request: at most 64 are taken");
    EXPECT_TRUE(changed.empty());
    EXPECT_EQ(configuration.GetSettings().Size(), 3u);

    // Within the limit: a property's setting goes back to its default, any other goes; removing twice is nothing.
    qv::sd::SetDeviceConfiguration speed;
    Add(speed, "Speed", "5");
    ASSERT_EQ(Store(speed), "");
    changed.clear();
    reset.Clear();
    for (const char* key : {"Speed", "Key0", "Key0"}) {
        reset.add_keys(key);
    }
    // Three keys cause two changes: the second "Key0" finds nothing to remove, reports nothing and
    // is not an error.
    EXPECT_EQ(ResetPeerSettings(configuration, reset.keys(), false), "");
    EXPECT_EQ(configuration.GetValue("Speed").float_value(), 1.0f);
    EXPECT_FALSE(Holds("Key0"));
    EXPECT_EQ(changed, (std::vector<std::string>{"Speed", "Key0"}));
}

}  // namespace
