/*
 * Feeds JSON property declarations to the parser and checks the completed CommonProperty, the
 * return value and the log records. The fixture loads one ConfigurationDescription with some
 * declared types, and its Parse helper reads single declarations against it. Parsing can also
 * write to that description, because limits register a new simple type, so declarations within one
 * test can affect each other; gtest builds a new fixture for each test. The last tests check how
 * ParseProperties walks a section and how ParseNamedMap treats missing or malformed maps.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "shared/virtualdevicedatatypes/ConfigurationDescription.h"
#include "shared/virtualdevicedatatypes/PropertyUtils.h"
#include "shared/virtualdevicedatatypes/VariantUtils.h"
#include "shared/virtualdevicedatatypes/tests/TestJson.h"

using datatypestest::ParseTestJson;

using qv::cfg::Variant;

namespace {

// Holds the declared types that the declarations refer to. Mode has a Default that is not its
// first value, and TakenSimpleType occupies the name that a property called Taken would need for
// its own synthetic type.
class PropertyTest : public ::testing::Test {
protected:
    PropertyTest() {
        qvtest::LogCapture quiet;
        // EXPECT is used because gtest's ASSERT macros cannot be used in a constructor. If the
        // description fails to load, the failure is recorded but the test body still runs.
        EXPECT_TRUE(ParseCommonPropertyInfo(ParseTestJson(R"({
            "EnumerationTypes": {"Mode": {"Values": ["Fast", "Slow"], "Default": "Slow"}},
            "SimpleTypes": [{"Name": "Gain", "BaseType": "float"}, {"Name": "TakenSimpleType", "BaseType": "integer"}],
            "ArrayTypes": [{"Name": "Pair", "ElementType": "float", "ElementCount": 2}],
            "PropertyCategories": [{"Path": "channels", "Label": "Channels"}]
        })"),
                                            description));
    }

    // Parses one property named name from the JSON text of its declaration.
    bool Parse(const std::string& name, const std::string& json, qv::cfg::CommonProperty& property) {
        // The ctx in the expected messages comes from here. The description is the shared member,
        // so a synthetic type made by one call is still there for the next.
        return ParseCommonProperty("ctx", name, ParseTestJson(json), description, property);
    }

    ConfigurationDescription description;
};

// One declaration with its expected outcome. The type and default are compared only where ok is
// true; failing rows check just the return value and the log record.
struct PropertyCase {
    const char* json;
    bool ok;
    const char* type;          // the completed property's type
    const char* defaultValue;  // VariantToString of its default; "-" for no default
    const char* message;       // a record that must appear (error or warning), or null for none at all
    int level;
};

// Without a Type, the type follows from the Default: 2.5 gives float, [] gives stringList and an
// object gives namedMap. Without a Default the type supplies one, as with Slow for Mode or zeros
// for vec3, while keyOrButton, any and the array type Pair are accepted with none. An undeclared
// type passes with a warning if a Default is given, and fails if not.
TEST_F(PropertyTest, DeclarationsAndCompletion) {
    // The first two Mystery rows repeat one declaration because it logs both a warning and an
    // error, and a row can name one record. Enumeration values are matched by case, so fast is
    // refused where Fast is declared, yet the empty string is accepted. Text is converted where it
    // fits the type: yes becomes true for a boolean, but abc is refused for an integer. The
    // Priority 4294967296 is 2 to the power 32, one past the largest unsigned 32-bit number.
    const PropertyCase cases[] = {
        {R"({"Default": 2.5})", true, "float", "2.5", nullptr, 0},
        {R"({"Default": []})", true, "stringList", "[]", nullptr, 0},
        {R"({"Default": {"a": 1}})", true, "namedMap", "{\"a\": 1}", nullptr, 0},
        {R"({"Type": "vec3"})", true, "vec3", "[0, 0, 0]", nullptr, 0},
        {R"({"Type": "keyOrButton"})", true, "keyOrButton", "-", nullptr, 0},
        {R"({"Type": "any"})", true, "any", "-", nullptr, 0},
        {R"({"Type": "Pair"})", true, "Pair", "-", nullptr, 0},
        {R"({"Type": "Mode"})", true, "Mode", "Slow", nullptr, 0},
        {R"({"Type": "Mystery"})", false, "Mystery", "-", "ctx has undefined type 'Mystery'", kLogLevelWarning},
        {R"({"Type": "Mystery"})", false, "Mystery", "-", "ctx should have a Default (I can't guess for type Mystery)",
         kLogLevelError},
        {R"({"Type": "Mystery", "Default": 1})", true, "Mystery", "1", "ctx has undefined type 'Mystery'",
         kLogLevelWarning},
        {R"({"Type": "Mode", "Default": "fast"})", false, "Mode", "fast",
         "ctx has unknown value 'fast' for enumeration Mode", kLogLevelError},
        {R"({"Type": "Mode", "Default": ""})", true, "Mode", "", nullptr, 0},
        {R"({"Type": "Mode", "Default": 1})", false, "Mode", "1", "ctx should have a string value for enumeration Mode",
         kLogLevelError},
        {R"({"Type": "float", "Default": 3})", true, "float", "3", nullptr, 0},
        {R"({"Type": "Gain", "Default": 3})", true, "Gain", "3", nullptr, 0},
        {R"({"Type": "boolean", "Default": "yes"})", true, "boolean", "true", nullptr, 0},
        {R"({"Type": "integer", "Default": "abc"})", false, "integer", "abc",
         "ctx has mismatched Type integer and Default abc", kLogLevelError},
        {R"({"Type": "namedMap", "Default": {}})", false, "namedMap", "(not set)",
         "ctx has mismatched Type namedMap and Default (not set)", kLogLevelError},
        {R"({"Label": "Only a label"})", false, "", "-", "ctx should have a Type or Default", kLogLevelError},
        {R"(7)", false, "", "-", "ctx should have a Type or Default", kLogLevelError},
        {R"({"Type": "string", "Default": null})", false, "", "-", "ctx cannot contain null value", kLogLevelError},
        {R"({"Type": "string", "Category": "nowhere"})", true, "string", "", "ctx has undefined category 'nowhere'",
         kLogLevelWarning},
        {R"({"Type": "string", "Category": "channels"})", true, "string", "", nullptr, 0},
        {R"({"Type": "string", "Metadata": [1]})", false, "string", "-", "Metadata is not an object", kLogLevelError},
        {R"({"Type": "string", "Metadata": {"k": null}})", false, "string", "-", "ctx cannot contain null value",
         kLogLevelError},
        // Wrong JSON types are refused with their own records instead of reaching jsoncpp's conversions.
        {R"({"Type": ["a"]})", false, "", "-", "ctx Type should be a string", kLogLevelError},
        {R"({"Type": "string", "Label": {}})", false, "", "-", "ctx Label should be a string", kLogLevelError},
        {R"({"Type": "string", "UserVisible": "yes"})", false, "string", "-", "ctx UserVisible should be a boolean",
         kLogLevelError},
        {R"({"Type": "string", "Priority": "high"})", false, "string", "-", "ctx Priority should be a 32-bit integer",
         kLogLevelError},
        {R"({"Type": "string", "Priority": 4294967296})", false, "string", "-",
         "ctx Priority should be a 32-bit integer", kLogLevelError},
        {R"({"Type": "string", "Category": []})", false, "string", "-", "ctx Category should be a string",
         kLogLevelError},
    };
    for (const PropertyCase& c : cases) {
        SCOPED_TRACE(c.json);
        // A new capture per row, so a record from an earlier declaration cannot satisfy this one.
        qvtest::LogCapture log;
        qv::cfg::CommonProperty property;
        ASSERT_EQ(Parse("Prop", c.json, property), c.ok) << log.Dump();
        if (c.ok) {
            EXPECT_EQ(property.type(), c.type);
            // A dash means the field must be absent. That differs from an empty string: a string
            // property without a Default gets a default that is set and prints as nothing.
            if (std::string(c.defaultValue) == "-") {
                EXPECT_FALSE(property.has_default_value());
            } else {
                EXPECT_EQ(VariantToString(property.default_value(), false), c.defaultValue);
            }
        }
        if (c.message != nullptr) {
            EXPECT_TRUE(log.Has(c.level, c.message)) << log.Dump();
        } else {
            EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0) << log.Dump();
        }
    }
}

TEST_F(PropertyTest, CompletionFillsLabelDescriptionAndVisibility) {
    qvtest::LogCapture log;
    qv::cfg::CommonProperty plain;
    ASSERT_TRUE(Parse("HeadTransformChannel", R"({"Type": "string", "Default": "Head"})", plain));
    EXPECT_EQ(plain.label(), "Head transform channel");
    // Presence is checked apart from content, since a protobuf getter returns the same empty
    // string for an unset field and for one set to empty.
    EXPECT_TRUE(plain.has_description());
    EXPECT_EQ(plain.description(), "");
    EXPECT_TRUE(plain.has_user_visible());
    EXPECT_TRUE(plain.user_visible());
    // Metadata is not filled in when it is missing, but an empty object in the JSON does set it,
    // as emptyMetadata shows below.
    EXPECT_FALSE(plain.has_metadata());

    qv::cfg::CommonProperty full;
    ASSERT_TRUE(Parse("P", R"({"Type": "integer", "Label": 5, "Description": "d", "UserVisible": false,
                             "Priority": 3, "Metadata": {"b": [1, 2], "a": "x"}})",
                      full));
    EXPECT_EQ(full.label(), "5");  // numbers stand for their text
    EXPECT_EQ(full.description(), "d");
    EXPECT_FALSE(full.user_visible());
    EXPECT_EQ(full.priority(), 3);
    ASSERT_EQ(full.metadata().fields_size(), 2);
    EXPECT_EQ(full.metadata().fields(0).key(), "a");  // members in name order
    EXPECT_EQ(VariantToString(full.metadata().fields(1).value(), false), "[1, 2]");

    qv::cfg::CommonProperty emptyMetadata;
    ASSERT_TRUE(Parse("Q", R"({"Type": "string", "Metadata": {}})", emptyMetadata));
    EXPECT_TRUE(emptyMetadata.has_metadata());
    EXPECT_EQ(emptyMetadata.metadata().fields_size(), 0);
    EXPECT_TRUE(plain.IsInitialized());
    EXPECT_TRUE(full.IsInitialized());
}

// A property with limits gets its own simple type named after it: Speed plus SimpleType gives
// SpeedSimpleType, and the property's type changes from integer to that name. The limits and the
// handling are then found on the registered type.
TEST_F(PropertyTest, LimitsMakeASyntheticSimpleType) {
    qvtest::LogCapture log;
    qv::cfg::CommonProperty property;
    ASSERT_TRUE(Parse("Speed", R"({"Type": "integer", "LowerLimit": 0, "UpperLimit": "10",
                                   "OutOfRangeHandling": "wrap"})",
                      property))
        << log.Dump();
    EXPECT_EQ(property.type(), "SpeedSimpleType");
    EXPECT_EQ(VariantToString(property.default_value(), false), "0");
    auto synthetic = description.GetSimpleTypes().Find("SpeedSimpleType");
    ASSERT_TRUE(synthetic);
    EXPECT_EQ(synthetic->base_type(), "integer");
    EXPECT_EQ(synthetic->lower_limit().int_value(), 0);
    EXPECT_EQ(synthetic->upper_limit().value_case(), Variant::kIntValue);
    EXPECT_EQ(synthetic->upper_limit().int_value(), 10);
    EXPECT_EQ(synthetic->out_of_range_handling(), qv::cfg::OutOfRangeHandling_Wrap);
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "Created synthetic SimpleType 'SpeedSimpleType' for 'Speed'"));

    // The synthetic type stays, so the same declaration cannot be read again into this description.
    log.Clear();
    qv::cfg::CommonProperty again;
    EXPECT_FALSE(Parse("Speed", R"({"Type": "integer", "LowerLimit": 0})", again));
    EXPECT_TRUE(log.Has(kLogLevelError,
                        "ctx unexpectedly overlaps another simple type (SpeedSimpleType); make an "
                        "explicit type or fix this bug"))
        << log.Dump();
}

// A refused declaration still leaves a simple type under its name, so each case needs a property
// name of its own. Half has one of the two limits that a handling needs, and Odd has a limit that
// is no integer.
TEST_F(PropertyTest, LimitFailuresLeaveTheSyntheticTypeRegistered) {
    struct Case {
        const char* name;
        const char* json;
        const char* message;
    };
    const Case cases[] = {
        {"Taken", R"({"Type": "integer", "UpperLimit": 1})",
         "ctx unexpectedly overlaps another simple type (TakenSimpleType); make an explicit type or fix this bug"},
        {"Half", R"({"Type": "integer", "LowerLimit": 0, "OutOfRangeHandling": "clamp"})",
         "ctx cannot define OutOfRangeHandling unless both LowerLimit and UpperLimit are provided"},
        {"Odd", R"({"Type": "integer", "LowerLimit": "low"})", "ctx has mismatched Type integer and Lower Limit low"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        qvtest::LogCapture log;
        qv::cfg::CommonProperty property;
        EXPECT_FALSE(Parse(c.name, c.json, property));
        EXPECT_TRUE(log.Has(kLogLevelError, c.message)) << log.Dump();
        // For Taken this finds the type that the fixture declared; for the other two it finds the
        // one made during the failed parse.
        EXPECT_TRUE(description.GetSimpleTypes().Find(std::string(c.name) + "SimpleType"));
    }
}

TEST_F(PropertyTest, ParsePropertiesSectionRules) {
    qvtest::LogCapture log;
    std::vector<std::string> seen;
    auto keep = [&seen](const Json::Value&, const qv::cfg::CommonProperty& property) {
        seen.push_back(property.name());
        return true;
    };
    // A missing section counts as success and leaves a verbose record, while a section of the
    // wrong JSON type is an error.
    EXPECT_TRUE(ParseProperties("Dev", ParseTestJson("{}"), "ConfigurationProperties", description, keep));
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "Dev: no ConfigurationProperties found")) << log.Dump();

    EXPECT_FALSE(ParseProperties("Dev", ParseTestJson(R"({"ConfigurationProperties": []})"), "ConfigurationProperties",
                                 description, keep));
    EXPECT_TRUE(log.Has(kLogLevelError, "Dev: ConfigurationProperties is expected to be an object")) << log.Dump();

    // Members are read in name order; the first bad one ends the section after the ones before it were kept.
    EXPECT_FALSE(ParseProperties(
        "Dev", ParseTestJson(R"({"ConfigurationProperties": {"b": {"Type": "float"}, "a": {"Default": 1},
                                                            "c": {}, "d": {"Type": "string"}}})"),
        "ConfigurationProperties", description, keep));
    // The JSON lists b, a, c, d. The callback gets a and b, then c fails for having neither Type
    // nor Default, and d is not reached. Callers must expect that properties from a failed section
    // were already handed over.
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(log.Has(kLogLevelError, "Dev 'c' should have a Type or Default")) << log.Dump();

    // A callback that refuses ends the section.
    int calls = 0;
    EXPECT_FALSE(ParseProperties("Dev", ParseTestJson(R"({"ConfigurationProperties": {"x": {"Default": 1},
                                                                               "y": {"Default": 2}}})"),
                                 "ConfigurationProperties", description,
                                 [&calls](const Json::Value&, const qv::cfg::CommonProperty&) {
                                     ++calls;
                                     return false;
                                 }));
    // Both x and y are valid, so a single call shows that refusing x kept y from being offered.
    EXPECT_EQ(calls, 1);
}

// Missing, null and empty sections succeed and add nothing, so the return value does not tell them
// apart. One map is reused, and its size is checked after those three calls.
TEST(ParseNamedMap, AbsentNullEmptyAndWrongType) {
    qvtest::LogCapture log;
    qv::cfg::NamedMap map;
    EXPECT_TRUE(ParseNamedMap("ctx", ParseTestJson("{}"), "Metadata", map));
    EXPECT_TRUE(ParseNamedMap("ctx", ParseTestJson(R"({"Metadata": null})"), "Metadata", map));
    EXPECT_TRUE(ParseNamedMap("ctx", ParseTestJson(R"({"Metadata": {}})"), "Metadata", map));
    EXPECT_EQ(map.fields_size(), 0);
    EXPECT_FALSE(ParseNamedMap("ctx", ParseTestJson(R"({"Metadata": "text"})"), "Metadata", map));
    EXPECT_TRUE(log.Has(kLogLevelError, "Metadata is not an object")) << log.Dump();
}

}  // namespace
