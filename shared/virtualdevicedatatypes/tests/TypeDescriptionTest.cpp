/*
 * Exercises the parsers that read JSON sections for constants, enumerations, simple types, array
 * types and categories into a ConfigurationDescription, and the helpers that work on the result:
 * labels, default values, path roots, export to a protobuf message and the registry beneath.
 * Refusals are checked through a table runner that gives each JSON entry a new description and log
 * capture. Accepted input is parsed and the registered types are then looked up by name. A few
 * tests parse twice into one description to show which sections allow a name to be declared again.
 */
#include <stdlib.h>
#include <string>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "shared/virtualdevicedatatypes/ConfigurationDescription.h"
#include "shared/virtualdevicedatatypes/PropertyUtils.h"
#include "shared/virtualdevicedatatypes/VariantUtils.h"
#include "shared/virtualdevicedatatypes/tests/TestJson.h"

using datatypestest::ParseTestJson;

using qv::cfg::Variant;

namespace {

// HeadTransformChannel is split before its inner capitals and those are lowered, while underscores
// and hyphens turn into spaces. Other rows fix less regular results: fieldOfView is split only
// before View, MaxFPS lowers just the F, and Abc_defGhi lowers the G without adding a space.
TEST(NameToLabel, Examples) {
    const std::pair<const char*, const char*> cases[] = {
        {"HeadTransformChannel", "Head transform channel"},
        {"ContractFrameTimeoutMs", "Contract frame timeout ms"},
        {"InputController1StateChannel", "Input controller1 state channel"},
        {"field_of_view", "field of view"},
        {"Field_Of_View", "Field Of View"},
        {"fieldOfView", "fieldOf view"},
        {"MaxFPS", "Max fPS"},
        {"Abc_defGhi", "Abc defghi"},
        {"a-b", "a b"},
        {"", ""},
    };
    for (const auto& [name, label] : cases) {
        EXPECT_EQ(NameToLabel(name), label) << name;
    }
}

// Defaults are not just zeros: quat starts with 1 and rgba ends with 1. Type names match by case,
// so Vec3 is unknown although vec3 is built in. A type without a built-in default returns false
// and leaves the value unset.
TEST(SetDefaultValueForType, BuiltInTable) {
    const std::pair<const char*, const char*> withDefault[] = {
        {"boolean", "false"},     {"integer", "0"},       {"float", "0"},           {"string", ""},
        {"booleanList", "[]"},    {"integerList", "[]"},  {"floatList", "[]"},      {"stringList", "[]"},
        {"namedMap", "{}"},       {"namedMapList", "[]"}, {"point2", "[0, 0]"},     {"point3", "[0, 0, 0]"},
        {"vec3", "[0, 0, 0]"},    {"rgb", "[0, 0, 0]"},   {"vec4", "[0, 0, 0, 0]"}, {"quat", "[1, 0, 0, 0]"},
        {"rgba", "[0, 0, 0, 1]"},
    };
    for (const auto& [type, text] : withDefault) {
        Variant v;
        ASSERT_TRUE(SetDefaultValueForType(type, v)) << type;
        EXPECT_EQ(VariantToString(v, false), text) << type;
        // An empty string or empty list must still count as a set value, because an unset one
        // would mean that the type has no default.
        EXPECT_NE(v.value_case(), Variant::VALUE_NOT_SET) << type;
    }
    for (const char* type : {"keyOrButton", "analogInput", "any", "Vec3", "unknown", ""}) {
        Variant v;
        EXPECT_FALSE(SetDefaultValueForType(type, v)) << type;
        EXPECT_EQ(v.value_case(), Variant::VALUE_NOT_SET) << type;
    }
    // Written in place: a list already held is appended to.
    Variant held;
    // The 7 already in the list stays and point2 adds its two zeros behind it, giving three
    // elements. Callers that want a plain point2 default therefore have to pass a Variant that
    // holds no float list.
    held.mutable_float_list()->add_values(7.0f);
    ASSERT_TRUE(SetDefaultValueForType("point2", held));
    EXPECT_EQ(VariantToString(held, false), "[7, 0, 0]");
}

// Sections are optional and null counts as absent, so these entries load as an empty description
// without a warning. An array or a number as the whole entry is accepted in the same way.
TEST(ParseCommonPropertyInfo, EntryWithoutSectionsOrNotAnObject) {
    for (const char* text : {"{}", "{\"Other\": 1}", "[1, 2]", "7", "{\"Constants\": null, \"ArrayTypes\": null}"}) {
        SCOPED_TRACE(text);
        qvtest::LogCapture log;
        ConfigurationDescription description;
        EXPECT_TRUE(ParseCommonPropertyInfo(ParseTestJson(text), description));
        EXPECT_TRUE(description.GetConstants().Empty());
        EXPECT_TRUE(description.GetEnumerations().Empty());
        EXPECT_TRUE(description.GetSimpleTypes().Empty());
        EXPECT_TRUE(description.GetArrayTypes().Empty());
        EXPECT_TRUE(description.GetCategories().Empty());
        EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0) << log.Dump();
    }
}

// Constants is read before EnumerationTypes, so its failure returns before the valid enumeration E
// is registered.
TEST(ParseCommonPropertyInfo, StopsAtTheFirstFailingSection) {
    qvtest::LogCapture log;
    ConfigurationDescription description;
    EXPECT_FALSE(ParseCommonPropertyInfo(
        ParseTestJson(R"({"Constants": [1], "EnumerationTypes": {"E": {"Values": ["a"]}}})"), description));
    EXPECT_TRUE(log.Has(kLogLevelError, "Constants is not an object")) << log.Dump();
    EXPECT_TRUE(description.GetEnumerations().Empty());
}

struct SectionCase {
    const char* entry;
    bool ok;
    const char* message;  // the error or warning that must appear (null: no warning or error at all)
    int level;
};

// Takes a half-open pointer range so that tables of different lengths can share it. The
// description and capture are created per row, so a name declared in one row cannot make a later
// row fail as a redefinition.
void RunSectionCases(const SectionCase* begin, const SectionCase* end) {
    for (const SectionCase* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->entry);
        qvtest::LogCapture log;
        ConfigurationDescription description;
        EXPECT_EQ(ParseCommonPropertyInfo(ParseTestJson(c->entry), description), c->ok) << log.Dump();
        if (c->message != nullptr) {
            EXPECT_TRUE(log.Has(c->level, c->message)) << log.Dump();
        } else {
            EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0) << log.Dump();
        }
    }
}

// An ElementCount is an integer, the name of a declared constant, or the word resizable. Text that
// names no constant and a number such as 2.5 fail with different messages. Labels must be strings
// here, while a property's Label of 5 is accepted as text. The element 7 is no object and is
// refused for lacking a Name.
TEST(ParseConstantsAndArrayTypes, Cases) {
    const SectionCase cases[] = {
        {R"({"Constants": {"N": 4}, "ArrayTypes": [{"Name": "Arr", "ElementType": "float", "ElementCount": "N"}]})",
         true, nullptr, 0},
        {R"({"ArrayTypes": [{"Name": "Arr", "ElementType": "float", "ElementCount": "resizable"}]})", true, nullptr, 0},
        {R"({"ArrayTypes": [{"Name": "Arr", "ElementType": "float", "ElementCount": "Nope"}]})", false,
         "expected integer or Constants name for ArrayTypes[Arr].Size, got Nope", kLogLevelError},
        {R"({"ArrayTypes": [{"Name": "Arr", "ElementType": "float", "ElementCount": 2.5}]})", false,
         "expected integer or constant name for ArrayTypes[Arr].Size", kLogLevelError},
        {R"({"ArrayTypes": [{"ElementType": "float"}]})", false, "expected string for ArrayTypes.Name field",
         kLogLevelError},
        {R"({"ArrayTypes": [{"Name": "Arr"}]})", false, "expected string for ArrayTypes[Arr].ElementType field",
         kLogLevelError},
        {R"({"ArrayTypes": [{"Name": "Arr", "ElementType": "float", "Label": 5}]})", false,
         "expected string for ArrayTypes[Arr].Label field", kLogLevelError},
        {R"({"ArrayTypes": [{"Name": "A", "ElementType": "x"}, {"Name": "A", "ElementType": "y"}]})", false,
         "Redefined ArrayTypes A", kLogLevelError},
        {R"({"ArrayTypes": {"Name": "A"}})", false, "ArrayTypes is not an array", kLogLevelError},
        {R"({"ArrayTypes": [7]})", false, "expected string for ArrayTypes.Name field", kLogLevelError},
        {R"({"Constants": {"N": null}})", false, "Constants.N cannot contain null value", kLogLevelError},
        {R"({"Constants": "N"})", false, "Constants is not an object", kLogLevelError},
    };
    RunSectionCases(std::begin(cases), std::end(cases));
}

TEST(ParseArrayType, StoresCountLabelAndElementType) {
    qvtest::LogCapture log;
    ConfigurationDescription description;
    ASSERT_TRUE(ParseCommonPropertyInfo(ParseTestJson(R"({
        "Constants": {"N": 4},
        "ArrayTypes": [
            {"Name": "ByConstant", "ElementType": "float", "ElementCount": "N"},
            {"Name": "Fixed", "ElementType": "integer", "ElementCount": 3, "Label": "Three", "Description": "d"},
            {"Name": "Growing", "ElementType": "string", "ElementCount": "resizable"}
        ]})"),
                                        description));
    auto byConstant = description.GetArrayTypes().Find("ByConstant");
    ASSERT_TRUE(byConstant);
    EXPECT_EQ(byConstant->element_count().string_value(), "N");  // the constant's name, not its value
    EXPECT_EQ(byConstant->label(), "By constant");
    auto fixed = description.GetArrayTypes().Find("Fixed");
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->element_count().int_value(), 3);
    EXPECT_EQ(fixed->label(), "Three");
    EXPECT_EQ(fixed->description(), "d");
    EXPECT_EQ(fixed->element_type(), "integer");
    auto growing = description.GetArrayTypes().Find("Growing");
    ASSERT_TRUE(growing);
    // Resizable arrays are marked by an absent element count, so readers have to test for the
    // field before using its value.
    EXPECT_FALSE(growing->has_element_count());
    EXPECT_TRUE(IsDefinedType(description, "Growing"));
}

// Parsing one entry twice into the same description fails on the second pass, because N is already
// registered, even though its value has not changed.
TEST(ParseConstants, SecondDeclarationOfANameFails) {
    qvtest::LogCapture log;
    ConfigurationDescription description;
    const Json::Value entry = ParseTestJson(R"({"Constants": {"N": 4}})");
    ASSERT_TRUE(ParseCommonPropertyInfo(entry, description));
    EXPECT_FALSE(ParseCommonPropertyInfo(entry, description));
    EXPECT_TRUE(log.Has(kLogLevelError, "Redefining Constants.N 'N'")) << log.Dump();
}

// An undeclared base type gives only a warning and the entry still loads, while a missing Name or
// BaseType fails. OutOfRangeHandling needs both limits and must be a string with a known word. A
// limit has to convert to the base type: for integer, the text five and the number 1.5 are
// refused.
TEST(ParseSimpleTypes, Cases) {
    const SectionCase cases[] = {
        {R"({"SimpleTypes": [{"Name": "T", "BaseType": "nothing"}]})", true,
         "SimpleTypes[T] has undefined base type 'nothing'", kLogLevelWarning},
        {R"({"SimpleTypes": [{"Name": "T"}]})", false, "expected string for SimpleTypes[T].BaseType field",
         kLogLevelError},
        {R"({"SimpleTypes": [{"BaseType": "float"}]})", false, "expected string for SimpleType.Name field",
         kLogLevelError},
        {R"({"SimpleTypes": [{"Name": "T", "BaseType": "integer", "LowerLimit": 0, "OutOfRangeHandling": "clamp"}]})",
         false, "SimpleTypes[T] cannot define OutOfRangeHandling unless both LowerLimit and UpperLimit are provided",
         kLogLevelError},
        {R"({"SimpleTypes": [{"Name": "T", "BaseType": "integer", "LowerLimit": 0, "UpperLimit": 1,
             "OutOfRangeHandling": "Bounce"}]})",
         false, "SimpleTypes[T] has unknown OutOfRangeHandling value 'Bounce'", kLogLevelError},
        {R"({"SimpleTypes": [{"Name": "T", "BaseType": "integer", "LowerLimit": 0, "UpperLimit": 1,
             "OutOfRangeHandling": 1}]})",
         false, "expected string for SimpleTypes[T].OutOfRangeHandling field", kLogLevelError},
        {R"({"SimpleTypes": [{"Name": "T", "BaseType": "integer", "LowerLimit": "five"}]})", false,
         "SimpleTypes[T] has mismatched Type integer and Lower Limit five", kLogLevelError},
        {R"({"SimpleTypes": [{"Name": "T", "BaseType": "integer", "UpperLimit": 1.5}]})", false,
         "SimpleTypes[T] has mismatched Type integer and Upper Limit 1.5", kLogLevelError},
        {R"({"SimpleTypes": [{"Name": "T", "BaseType": "integer", "Default": null}]})", false,
         "SimpleTypes[T] cannot contain null value", kLogLevelError},
        {R"({"SimpleTypes": [{"Name": "T", "BaseType": "integer"}, {"Name": "T", "BaseType": "float"}]})", false,
         "Redefined SimpleTypes 'T'", kLogLevelError},
        {R"({"SimpleTypes": {"T": 1}})", false, "SimpleTypes is not an array", kLogLevelError},
        // Limits need not be ordered and may come without a handling.
        {R"({"SimpleTypes": [{"Name": "T", "BaseType": "integer", "LowerLimit": 9, "UpperLimit": 1}]})", true, nullptr,
         0},
    };
    RunSectionCases(std::begin(cases), std::end(cases));
}

// Limits take the kind of their base type: the text 5 becomes an integer for Clamped, and the
// integers 0 and 360 become floats for Wrapped.
TEST(ParseSimpleTypes, LimitsAreCoercedToTheBaseAndHandlingIgnoresCase) {
    qvtest::LogCapture log;
    ConfigurationDescription description;
    ASSERT_TRUE(ParseCommonPropertyInfo(ParseTestJson(R"({"SimpleTypes": [
        {"Name": "Clamped", "BaseType": "integer", "LowerLimit": "5", "UpperLimit": 10, "OutOfRangeHandling": "CLAMP"},
        {"Name": "Wrapped", "BaseType": "float", "LowerLimit": 0, "UpperLimit": 360, "OutOfRangeHandling": "Wrap"},
        {"Name": "Derived", "BaseType": "Clamped", "Default": 7}
    ]})"),
                                        description))
        << log.Dump();
    auto clamped = description.GetSimpleTypes().Find("Clamped");
    ASSERT_TRUE(clamped);
    EXPECT_EQ(clamped->lower_limit().value_case(), Variant::kIntValue);
    EXPECT_EQ(clamped->lower_limit().int_value(), 5);
    EXPECT_EQ(clamped->out_of_range_handling(), qv::cfg::OutOfRangeHandling_Clamp);
    auto wrapped = description.GetSimpleTypes().Find("Wrapped");
    ASSERT_TRUE(wrapped);
    // The kind has to be checked by itself, because float_value returns 0 both for a stored 0 and
    // for a Variant that holds an integer.
    EXPECT_EQ(wrapped->lower_limit().value_case(), Variant::kFloatValue);  // integer limits of a float type
    EXPECT_EQ(wrapped->upper_limit().float_value(), 360.0f);
    EXPECT_EQ(wrapped->out_of_range_handling(), qv::cfg::OutOfRangeHandling_Wrap);
    // Derived is built on Clamped, which is built on integer, so reaching the built-in type takes
    // a second call with Clamped.
    EXPECT_EQ(GetBaseTypeName(description, "Derived"), "Clamped");  // one level only
    EXPECT_EQ(GetBaseTypeName(description, "integer"), "integer");
    EXPECT_TRUE(IsDefinedType(description, "Derived"));
}

// Values is the short form, a list of plain values, and Enums the long form, a list of objects.
// Names must be unique even when an enumerant is hidden, but labels need to differ only among
// visible ones: two visible enumerants labelled L fail, and the same pair passes once b has
// UserVisible false. An empty Values list is accepted. An enumeration that is no object, such as
// 5, gets the same message as one with neither list. Element numbers in messages start at 0.
TEST(ParseEnumerations, Cases) {
    const SectionCase cases[] = {
        {R"({"EnumerationTypes": {"E": {"Values": ["a", "b", "a"]}}})", false, "Enumeration 'E' reused value a",
         kLogLevelError},
        {R"({"EnumerationTypes": {"E": {"Values": []}}})", true, nullptr, 0},
        {R"({"EnumerationTypes": {"E": {"Values": "a"}}})", false, "Enumeration 'E' Values should be a list",
         kLogLevelError},
        {R"({"EnumerationTypes": {"E": {"Values": [["a"]]}}})", false,
         "Enumeration 'E' Values element 0 should be a string, number or boolean", kLogLevelError},
        {R"({"EnumerationTypes": {"E": {"Enums": {}}}})", false, "Enumeration 'E' Enums should be a list",
         kLogLevelError},
        {R"({"EnumerationTypes": {"E": {"Enums": [{"Name": "a", "Label": "L"}, {"Name": "b", "Label": "L"}]}}})", false,
         "Enumeration 'E' reused Label L for b", kLogLevelError},
        {R"({"EnumerationTypes": {"E": {"Enums": [{"Name": "a", "Label": "L"},
             {"Name": "b", "Label": "L", "UserVisible": false}]}}})",
         true, nullptr, 0},
        {R"({"EnumerationTypes": {"E": {"Enums": [{"Name": "a"}, {"Name": "a", "UserVisible": false}]}}})", false,
         "Enumeration 'E' reused Name a", kLogLevelError},
        {R"({"EnumerationTypes": {"E": {"Enums": [{"Label": "x"}]}}})", false,
         "expected string for Enumeration 'E'.0.Name field", kLogLevelError},
        {R"({"EnumerationTypes": {"E": {"Enums": [{"Name": "a", "UserVisible": "no"}]}}})", false,
         "Enumeration 'E'.0 UserVisible should be a boolean", kLogLevelError},
        {R"({"EnumerationTypes": {"E": {"Enums": [3]}}})", false, "Enumeration 'E'.0 should be an object",
         kLogLevelError},
        {R"({"EnumerationTypes": {"E": {"Other": 1}}})", false, "Enumeration 'E' defines neither Values nor Enums",
         kLogLevelError},
        {R"({"EnumerationTypes": {"E": 5}})", false, "Enumeration 'E' defines neither Values nor Enums",
         kLogLevelError},
        {R"({"EnumerationTypes": {"E": {"Values": ["a"], "Default": 1}}})", false,
         "Enumeration 'E' Default should be a string", kLogLevelError},
        {R"({"EnumerationTypes": ["E"]})", false, "EnumerationTypes should be an object", kLogLevelError},
    };
    RunSectionCases(std::begin(cases), std::end(cases));
}

TEST(ParseEnumerations, EnumerantsAndReplacement) {
    qvtest::LogCapture log;
    ConfigurationDescription description;
    ASSERT_TRUE(ParseCommonPropertyInfo(ParseTestJson(R"({"EnumerationTypes": {
        "Simple": {"Values": [1, true, "x"], "Default": "x"},
        "Full": {"Enums": [{"Name": "FastMode"}, {"Name": "b", "Label": "Bee", "UserVisible": false}]}
    }})"),
                                        description));
    auto simple = description.GetEnumerations().Find("Simple");
    ASSERT_TRUE(simple);
    ASSERT_EQ(simple->enumerants_size(), 3);
    // Values that are not strings are stored as their text, so the number 1 and the boolean true
    // become ordinary names and labels.
    EXPECT_EQ(simple->enumerants(0).name(), "1");
    EXPECT_EQ(simple->enumerants(1).label(), "true");
    EXPECT_TRUE(simple->enumerants(2).user_visible());
    EXPECT_EQ(simple->default_value(), "x");
    auto full = description.GetEnumerations().Find("Full");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->enumerants(0).label(), "Fast mode");
    EXPECT_EQ(full->enumerants(1).label(), "Bee");
    EXPECT_FALSE(full->enumerants(1).user_visible());

    // A second declaration of an enumeration replaces the first without a message.
    ASSERT_TRUE(ParseCommonPropertyInfo(ParseTestJson(R"({"EnumerationTypes": {"Simple": {"Values": ["only"]}}})"),
                                        description));
    // One enumerant and not four: the new declaration takes the place of the old and is not merged
    // into it.
    EXPECT_EQ(description.GetEnumerations().Find("Simple")->enumerants_size(), 1);
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0) << log.Dump();
}

// A bad category is logged as an error but does not make the parse fail, unlike a bad array type.
// Here b lacks a Label, the third element lacks a Path, and the number 4 lacks both.
TEST(ParseCategories, BadElementsAreLoggedAndStillRegistered) {
    qvtest::LogCapture log;
    ConfigurationDescription description;
    EXPECT_TRUE(ParseCommonPropertyInfo(
        ParseTestJson(R"({"PropertyCategories": [{"Path": "a", "Label": "A"}, {"Path": "b"}, {"Label": "C"}, 4]})"),
        description));
    EXPECT_TRUE(log.Has(kLogLevelError, "PropertyCategories does not have a string Label field")) << log.Dump();
    EXPECT_EQ(log.Count(kLogLevelError, "PropertyCategories does not have a string Path field"), 2) << log.Dump();
    ASSERT_TRUE(description.GetCategories().Find("a"));
    EXPECT_EQ(description.GetCategories().Find("a")->label(), "A");
    ASSERT_TRUE(description.GetCategories().Find("b"));
    EXPECT_TRUE(description.GetCategories().Find(""));  // elements without a path share the empty path
    // Four elements leave three entries, under a, b and the empty path, because the third and
    // fourth are registered under the same key.
    EXPECT_EQ(description.GetCategories().Size(), 3u);

    qv::cfg::CommonPropertyInfo info;
    FillCommonPropertyInfo(description, info);
    EXPECT_TRUE(info.IsInitialized());  // bad categories still export as complete records

    log.Clear();
    EXPECT_FALSE(ParseCategories(ParseTestJson(R"({"PropertyCategories": {}})"), "PropertyCategories",
                                 description.GetCategories()));
    EXPECT_TRUE(log.Has(kLogLevelError, "PropertyCategories should be an array")) << log.Dump();
}

// The property's own default comes first, then the simple type's default, then what its base type
// offers. Gain gives 0.5, but 2 when the property says so. ModeType has no default and leads to
// Mode, which has none either, so its first value Fast is used; Picked names b, which wins over
// its first value a. An enumeration without values, an undeclared type and keyOrButton give no
// default, and the value stays unset.
TEST(GetDefaultValue, FromPropertySimpleTypeEnumerationOrBuiltIn) {
    qvtest::LogCapture log;
    ConfigurationDescription description;
    ASSERT_TRUE(ParseCommonPropertyInfo(ParseTestJson(R"({
        "EnumerationTypes": {"Mode": {"Values": ["Fast", "Slow"]}, "Picked": {"Values": ["a", "b"], "Default": "b"},
                             "Empty": {"Values": []}},
        "SimpleTypes": [{"Name": "Gain", "BaseType": "float", "Default": 0.5},
                        {"Name": "ModeType", "BaseType": "Mode"},
                        {"Name": "Angle", "BaseType": "vec3"}]
    })"),
                                        description));
    struct Case {
        const char* type;
        const char* propertyDefault;  // JSON, or null for none
        bool ok;
        const char* expected;
    };
    const Case cases[] = {
        {"quat", nullptr, true, "[1, 0, 0, 0]"},
        {"Mode", nullptr, true, "Fast"},
        {"Picked", nullptr, true, "b"},
        {"ModeType", nullptr, true, "Fast"},
        {"Gain", nullptr, true, "0.5"},
        {"Angle", nullptr, true, "[0, 0, 0]"},
        {"integer", "7", true, "7"},
        {"Gain", "2", true, "2"},
        {"keyOrButton", nullptr, false, "(not set)"},
        {"Empty", nullptr, false, "(not set)"},
        {"undeclared", nullptr, false, "(not set)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        qv::cfg::CommonProperty property;
        property.set_name("p");
        property.set_type(c.type);
        if (c.propertyDefault != nullptr) {
            // The mutable accessor creates the field on access, so it is called only when the case
            // has a default; otherwise the property would seem to carry an empty one.
            ASSERT_TRUE(
                ConvertJsonToVariant("ctx", ParseTestJson(c.propertyDefault), *property.mutable_default_value()));
        }
        Variant value;
        EXPECT_EQ(GetDefaultValue(description, property, value), c.ok);
        EXPECT_EQ(VariantToString(value, false), c.expected);
    }
}

// An absolute path is returned as it is whatever the root, so even BOGUS gives no warning there.
// The root matters for relative paths, where NONE leaves the path alone and known directories are
// put in front.
TEST(ResolveRelativePathPropertyValue, Roots) {
    qvtest::LogCapture log;
    // HOME has to be set, because a std::string must not be built from the null pointer that
    // getenv returns otherwise.
    const std::string home = getenv("HOME");
    EXPECT_EQ(ResolveRelativePathPropertyValue("USER_HOME", "/abs/file"), "/abs/file");
    EXPECT_EQ(ResolveRelativePathPropertyValue("BOGUS", "/abs/file"), "/abs/file");
    EXPECT_EQ(ResolveRelativePathPropertyValue("NONE", "rel/file"), "rel/file");
    EXPECT_EQ(ResolveRelativePathPropertyValue("USER_HOME", "rel/file"), home + "/rel/file");
    EXPECT_EQ(ResolveRelativePathPropertyValue("USER_TEMP", "x.txt"), home + "/.config/qvvds/x.txt");
    // Checked before the unknown root at the end, which logs a warning on purpose into the same
    // capture.
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0) << log.Dump();

    EXPECT_EQ(ResolveRelativePathPropertyValue("QVSDK", "lib"), "lib");  // QVSDK not set
    // Environment variables belong to the whole process, so each one set here is unset again; the
    // check above relies on QVSDK being absent.
    setenv("QVSDK", home.c_str(), 1);
    EXPECT_EQ(ResolveRelativePathPropertyValue("QVSDK", "lib"), home + "/lib");
    unsetenv("QVSDK");

    setenv("QV_DOV_DATA", (home + "/data").c_str(), 1);
    EXPECT_EQ(ResolveRelativePathPropertyValue("QV_DOV_DATA", "m.json"), home + "/data/m.json");
    unsetenv("QV_DOV_DATA");

    EXPECT_EQ(ResolveRelativePathPropertyValue("Elsewhere", "rel"), "rel");
    EXPECT_TRUE(log.Has(kLogLevelWarning, "Unhandled RelativePathRoot 'Elsewhere'")) << log.Dump();
}

TEST(FillCommonPropertyInfo, ExportsEveryDeclarationAndReplacesOldContent) {
    qvtest::LogCapture log;
    ConfigurationDescription description;
    ASSERT_TRUE(ParseCommonPropertyInfo(ParseTestJson(R"({
        "Constants": {"A": 1, "B": "x"},
        "EnumerationTypes": {"E": {"Values": ["v"]}},
        "SimpleTypes": [{"Name": "S", "BaseType": "float"}],
        "ArrayTypes": [{"Name": "Arr", "ElementType": "S", "ElementCount": 2}],
        "PropertyCategories": [{"Path": "p", "Label": "P"}]
    })"),
                                        description));
    qv::cfg::CommonPropertyInfo info;
    // With two declared constants, a count of 2 shows that this old entry was dropped; appending
    // would give 3.
    info.add_constants()->set_name("stale");
    FillCommonPropertyInfo(description, info);
    EXPECT_EQ(info.constants_size(), 2);
    EXPECT_EQ(info.enumeration_types_size(), 1);
    EXPECT_EQ(info.simple_types_size(), 1);
    EXPECT_EQ(info.array_types_size(), 1);
    EXPECT_EQ(info.categories_size(), 1);
    EXPECT_TRUE(info.IsInitialized());
}

// Copying a description copies its registries but not the declared messages, which are held by
// shared_ptr. Changing a found message therefore shows in both copies, while registering a name
// changes just the one registry.
TEST(ConfigurationDescription, CopiesShareDeclaredValues) {
    ConfigurationDescription original;
    auto constant = std::make_shared<qv::cfg::Constant>();
    constant->set_name("N");
    constant->mutable_value()->set_int_value(1);
    original.GetConstants().Register("N", constant);

    ConfigurationDescription copy = original;
    copy.GetConstants().Find("N")->mutable_value()->set_int_value(2);
    EXPECT_EQ(original.GetConstants().Find("N")->value().int_value(), 2);  // changed in place: seen by both

    auto other = std::make_shared<qv::cfg::Constant>();
    copy.GetConstants().Register("M", other);
    EXPECT_FALSE(original.GetConstants().Find("M"));  // a later registration stays local

    // Shared values live while any holder does, and no longer.
    std::weak_ptr<qv::cfg::Constant> watch = constant;
    // Releases the test's own reference, leaving the two descriptions as holders. Emptying
    // original must keep the value alive through copy, and emptying copy must then free it; the
    // weak_ptr watches without holding it.
    constant.reset();
    original = ConfigurationDescription();
    EXPECT_FALSE(watch.expired());
    copy = ConfigurationDescription();
    EXPECT_TRUE(watch.expired());
}

// Register returns the value it replaced, and null both for a first registration and for a vetoed
// one, so null alone does not tell the caller whether the new value was stored.
TEST(SimpleRegistry, RegisterReplacesAndVetoKeeps) {
    class Vetoing : public SimpleRegistry<std::string, int> {
    public:
        bool VetoReplacement(const ValuePtr&, const ValuePtr& incoming) override { return *incoming < 0; }
        void OnRegistered(const ValuePtr& value) override { registered.push_back(*value); }
        std::vector<int> registered;
    };
    Vetoing registry;
    EXPECT_EQ(registry.Register("a", std::make_shared<int>(1)), nullptr);
    auto previous = registry.Register("a", std::make_shared<int>(2));
    ASSERT_TRUE(previous);
    EXPECT_EQ(*previous, 1);
    EXPECT_EQ(registry.Register("a", std::make_shared<int>(-5)), nullptr);  // vetoed
    EXPECT_EQ(*registry.Find("a"), 2);
    // OnRegistered ran for 1 and 2 but not for the vetoed -5, so the hook does not see values that
    // were turned away.
    EXPECT_EQ(registry.registered, (std::vector<int>{1, 2}));
    EXPECT_EQ(*registry.Remove("a"), 2);
    EXPECT_EQ(registry.Remove("a"), nullptr);
    EXPECT_TRUE(registry.Empty());
}

}  // namespace
