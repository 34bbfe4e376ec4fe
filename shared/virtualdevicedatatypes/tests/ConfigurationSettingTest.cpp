/*
 * Checks how a JSON section of settings becomes stored values, with and without properties
 * declared beforehand. Most tests build a state, run the parser on a small JSON text and then look
 * at three things: the stored kind and value, the properties that exist afterwards, and the
 * captured log records. Properties have to be registered before the settings are parsed, because a
 * declared type decides what a value is converted to. The last test covers the variant that fills
 * a plain map and needs no state.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "shared/virtualdevicedatatypes/ConfigurationSettingUtils.h"
#include "shared/virtualdevicedatatypes/ConfigurationState.h"
#include "shared/virtualdevicedatatypes/PropertyUtils.h"
#include "shared/virtualdevicedatatypes/VariantUtils.h"
#include "shared/virtualdevicedatatypes/tests/TestJson.h"

using datatypestest::ParseTestJson;

using qv::cfg::Variant;

namespace {

// A state with the properties of the given "ConfigurationProperties" JSON registered.
ConfigurationState StateWithProperties(const std::string& properties) {
    ConfigurationState state;
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns a state. After a failure here the test goes on with whatever was
    // registered.
    EXPECT_TRUE(ParseProperties("ctx", ParseTestJson("{\"ConfigurationProperties\": " + properties + "}"),
                                "ConfigurationProperties", state,
                                [&state](const Json::Value&, const qv::cfg::CommonProperty& property) {
                                    // The callback gets the property as a const reference, so it
                                    // is copied into an object of its own that the registry can
                                    // share.
                                    auto wrapped = std::make_shared<qv::cfg::ConfigurationProperty>();
                                    *wrapped->mutable_common_property() = property;
                                    state.GetProperties().Register(property.name(), wrapped);
                                    return true;
                                }));
    return state;
}

TEST(ParseConfigurationSettings, ValuesAreCoercedToTheirProperties) {
    qvtest::LogCapture log;
    // The limits of Rate are there to be exceeded: the setting below is 5 while the upper limit is
    // 1.
    ConfigurationState state = StateWithProperties(
        R"({"Flag": {"Type": "boolean"}, "Rate": {"Type": "float", "LowerLimit": 0, "UpperLimit": 1},
            "Mode": {"Type": "string", "Default": "a"}})");
    // Flag and Rate are given in another JSON kind than declared: the text "1" has to become true,
    // and the integer 5 has to become the float 5.0.
    ASSERT_TRUE(
        ParseConfigurationSettings(ParseTestJson(R"({"ConfigurationSettings": {"Flag": "1", "Rate": 5, "Mode": "b"}})"),
                                   "ConfigurationSettings", state))
        << log.Dump();
    EXPECT_EQ(state.GetValue("Flag").value_case(), Variant::kBoolValue);
    EXPECT_TRUE(state.GetValue("Flag").bool_value());
    // Coerced to float, but limits are not applied while reading.
    EXPECT_EQ(state.GetValue("Rate").value_case(), Variant::kFloatValue);
    EXPECT_EQ(state.GetValue("Rate").float_value(), 5.0f);
    EXPECT_EQ(state.GetValue("Mode").string_value(), "b");
    EXPECT_EQ(state.GetProperties().Size(), 3u);  // no implicit properties for declared names
    EXPECT_TRUE(log.Has(kLogLevelTrace, "processing ConfigurationSettings 'Flag'...")) << log.Dump();
}

TEST(ParseConfigurationSettings, UndeclaredSettingsGetHiddenPropertiesOfTheirKind) {
    qvtest::LogCapture log;
    ConfigurationState state;
    ASSERT_TRUE(ParseConfigurationSettings(
        ParseTestJson(R"({"ConfigurationSettings": {"Count": 3, "Names": ["a"], "Empty": {}, "Map": {"k": 1.5}}})"),
        "ConfigurationSettings", state))
        << log.Dump();
    // The type is taken from the kind of the value. An empty object yields the empty type name,
    // while an object with one member yields namedMap.
    const std::pair<const char*, const char*> expected[] = {
        {"Count", "integer"}, {"Names", "stringList"}, {"Empty", ""}, {"Map", "namedMap"}};
    for (const auto& [name, type] : expected) {
        SCOPED_TRACE(name);
        auto property = state.GetProperties().Find(name);
        // ASSERT, since the pointer is dereferenced in the lines that follow.
        ASSERT_TRUE(property);
        EXPECT_EQ(property->common_property().type(), type);
        EXPECT_FALSE(property->common_property().user_visible());
        EXPECT_EQ(property->common_property().label(), NameToLabel(name));
        // Comparing the serialized bytes covers kind and content at once: the value read becomes
        // the default of the new property too. "Map" has a single key, so the order of entries
        // cannot make the bytes differ.
        EXPECT_EQ(property->common_property().default_value().SerializeAsString(),
                  state.GetSettings().Find(name)->value().SerializeAsString());
    }
}

TEST(ParseConfigurationSettings, FailuresStopAtTheFirstBadSetting) {
    struct Case {
        const char* settings;
        const char* message;
    };
    // JsonCpp keeps object members sorted by key, so the names fix the order of processing: "A"
    // comes before "B" and "Flag", and "Z" comes last. Renaming a setting can move it to the other
    // side of the bad one and void the checks below.
    const Case cases[] = {
        {R"({"A": 1, "Flag": "maybe", "Z": 2})",
         "Configuration setting 'Flag' has defined Type boolean but value maybe"},
        {R"({"A": 1, "B": null, "Z": 2})", "Configuration setting 'B' cannot contain null value"},
        {R"({"A": 1, "B": [1, "x"], "Z": 2})", "Array in Configuration setting 'B' must have homogenous elements"},
        {R"([1])", "ConfigurationSettings is expected to be an object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        qvtest::LogCapture log;
        // A new state for each case, so that an "A" stored by an earlier case cannot satisfy the
        // check of a later one.
        ConfigurationState state = StateWithProperties(R"({"Flag": {"Type": "boolean"}})");
        EXPECT_FALSE(
            ParseConfigurationSettings(ParseTestJson(std::string("{\"ConfigurationSettings\": ") + c.settings + "}"),
                                       "ConfigurationSettings", state));
        EXPECT_TRUE(log.Has(kLogLevelError, c.message)) << log.Dump();
        EXPECT_FALSE(state.GetSettings().Find("Z"));
        // The array case is refused as a whole before any setting is read, so there is no "A" to
        // look for.
        if (std::string(c.settings).front() == '{') {
            EXPECT_TRUE(state.GetSettings().Find("A"));  // settings before the bad one stay
        }
    }
}

TEST(ParseConfigurationSettings, AbsentOrNullSectionIsFine) {
    qvtest::LogCapture log;
    ConfigurationState state;
    EXPECT_TRUE(ParseConfigurationSettings(ParseTestJson("{}"), "ConfigurationSettings", state));
    // A null section counts as absent, whereas a null setting inside the section is an error, as
    // the cases above show.
    EXPECT_TRUE(ParseConfigurationSettings(ParseTestJson(R"({"ConfigurationSettings": null})"), "ConfigurationSettings",
                                           state));
    EXPECT_TRUE(state.GetSettings().Empty());
}

TEST(ConvertJsonObjectToConfigurationSettings, ObjectsOnly) {
    qvtest::LogCapture log;
    std::map<std::string, qv::cfg::ConfigurationSetting> settings;
    // "b" starts as the integer 9, to show that an entry already in the map takes the new value
    // and kind.
    settings["b"].mutable_value()->set_int_value(9);
    ASSERT_TRUE(ConvertJsonObjectToConfigurationSettings("s", ParseTestJson(R"({"a": "x", "b": [1.5]})"), settings));
    // The size is checked before the reads below because operator[] would add a missing entry and
    // hide the failure.
    ASSERT_EQ(settings.size(), 2u);
    EXPECT_EQ(settings["a"].value().string_value(), "x");
    EXPECT_FALSE(settings["a"].has_name());  // the map key is the name
    EXPECT_EQ(VariantToString(settings["b"].value(), false), "[1.5]");

    // The map still holds the entries from above. For the two failing calls only the result and
    // the record are checked, not what the map contains afterwards.
    EXPECT_FALSE(ConvertJsonObjectToConfigurationSettings("s", ParseTestJson("[1]"), settings));
    EXPECT_TRUE(log.Has(kLogLevelError, "setting contains unexpected s type (expected object)")) << log.Dump();
    EXPECT_FALSE(ConvertJsonObjectToConfigurationSettings("s", ParseTestJson(R"({"k": null})"), settings));
    EXPECT_TRUE(log.Has(kLogLevelError, "Configuaration setting 'k' cannot contain null value")) << log.Dump();
}

}  // namespace
