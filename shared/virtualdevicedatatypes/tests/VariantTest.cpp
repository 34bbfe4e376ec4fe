/*
 * Runs the variant helpers over tables of cases: JSON text becomes a Variant, which is then
 * printed, turned back into JSON or coerced to a named type. ParseTestJson builds the inputs and
 * VariantToString gives the readable form most tables compare with, so a change in printing also
 * shows up in the conversion and coercion tests. Where the log record is part of the result, a
 * LogCapture is created before the call under test. CoercionTest adds a description with one
 * enumeration and one simple type, for type names that are not built in.
 */
#include <cmath>
#include <limits>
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

// On failing rows kind is only a filler 0: the loop compares it on success alone, and does not
// look at the variant after a failed conversion.
struct JsonCase {
    const char* json;
    bool ok;
    int kind;
    const char* text;  // VariantToString without quotes, or the expected error record
};

TEST(ConvertJsonToVariant, KindsAndErrors) {
    // Integers and floats mix into a float list in either order, while booleans and strings mix
    // with nothing else. The context name grows by key or index on the way down, so the null in
    // {"a": {"b": null}} is reported as ctx.a.b. In [1, [null]] the inner null must be reported as
    // ctx.1.0 although the outer list is mixed as well. Object keys print in sorted order, because
    // Json::Value keeps its members sorted.
    const JsonCase cases[] = {
        {"5", true, Variant::kIntValue, "5"},
        {"-9223372036854775808", true, Variant::kIntValue, "-9223372036854775808"},
        {"18446744073709551615", true, Variant::kIntValue, "-1"},  // 64-bit pattern kept
        {"2.5", true, Variant::kFloatValue, "2.5"},
        {"1e2", true, Variant::kFloatValue, "100"},
        {"\"abc\"", true, Variant::kStringValue, "abc"},
        {"true", true, Variant::kBoolValue, "true"},
        {"[]", true, Variant::kStringList, "[]"},
        {"[1, 2]", true, Variant::kIntList, "[1, 2]"},
        {"[1, 2.5]", true, Variant::kFloatList, "[1, 2.5]"},
        {"[2.5, 1, 3]", true, Variant::kFloatList, "[2.5, 1, 3]"},
        {"[\"a\", \"b\"]", true, Variant::kStringList, "[a, b]"},
        {"[true, false]", true, Variant::kBoolList, "[true, false]"},
        {"{\"b\": 1, \"a\": \"x\"}", true, Variant::kNamedMap, "{\"a\": \"x\", \"b\": 1}"},
        {"{\"m\": {\"n\": [1]}}", true, Variant::kNamedMap, "{\"m\": {\"n\": [1]}}"},
        {"[{\"a\": 1}, {\"b\": false}]", true, Variant::kNamedMapList, "[{\"a\": 1}, {\"b\": false}]"},
        {"{}", true, Variant::VALUE_NOT_SET, "(not set)"},
        {"null", false, 0, "ctx cannot contain null value"},
        {"[1, true]", false, 0, "Array in ctx must have homogenous elements"},
        {"[true, 1]", false, 0, "Array in ctx must have homogenous elements"},
        {"[\"a\", 1]", false, 0, "Array in ctx must have homogenous elements"},
        {"[[1], [2]]", false, 0, "Array in ctx must consist of scalar elements (not lists)"},
        {"[[], []]", false, 0, "Array in ctx must consist of scalar elements (not lists)"},
        {"[{}]", false, 0, "Unexpected value in ctx"},
        {"[[{\"a\": 1}], [{\"a\": 2}]]", false, 0, "Unexpected value in ctx"},
        {"[null]", false, 0, "ctx.0 cannot contain null value"},
        {"[1, [null]]", false, 0, "ctx.1.0 cannot contain null value"},
        {"{\"a\": {\"b\": null}}", false, 0, "ctx.a.b cannot contain null value"},
    };
    for (const JsonCase& c : cases) {
        SCOPED_TRACE(c.json);
        // A new capture for each row keeps a record logged by one row from satisfying the check of
        // a later one.
        qvtest::LogCapture log;
        Variant variant;
        // ASSERT leaves the whole test at the first wrong result, so the rows after it do not run;
        // the SCOPED_TRACE text names the row that failed.
        ASSERT_EQ(ConvertJsonToVariant("ctx", ParseTestJson(c.json), variant), c.ok) << log.Dump();
        if (c.ok) {
            EXPECT_EQ(variant.value_case(), c.kind);
            EXPECT_EQ(VariantToString(variant, false), c.text);
            EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0) << log.Dump();
        } else {
            EXPECT_TRUE(log.Has(kLogLevelError, c.text)) << log.Dump();
        }
    }
}

// An empty object is not in the table because it converts to an unset variant, which
// ConvertVariantToJson refuses. The empty list survives because JSON's [] reads as a string list
// both times; an empty integer list would come back as another kind.
TEST(ConvertVariantToJson, RoundTripsEveryKind) {
    const char* const values[] = {
        "5",
        "-1",
        "2.5",
        "\"abc\"",
        "false",
        "[]",
        "[1, 2]",
        "[1.5, 2.5]",
        "[\"a\"]",
        "[true]",
        "{\"a\": [1, 2], \"b\": {\"c\": \"d\"}}",
        "[{\"a\": 1}, {\"b\": \"x\"}]",
    };
    for (const char* text : values) {
        SCOPED_TRACE(text);
        Variant original;
        ASSERT_TRUE(ConvertJsonToVariant("ctx", ParseTestJson(text), original));
        Json::Value json;
        ASSERT_TRUE(ConvertVariantToJson(original, json));
        Variant back;
        ASSERT_TRUE(ConvertJsonToVariant("ctx", json, back));
        // Comparing the serialized bytes also covers the kind and the order of map entries, which
        // a comparison of printed text could miss: the integer 3 and the float 3 both print as 3.
        EXPECT_EQ(back.SerializeAsString(), original.SerializeAsString());
    }
}

TEST(ConvertVariantToJson, EmptyVariantAndEmptyLists) {
    qvtest::LogCapture log;
    Json::Value json;
    EXPECT_FALSE(ConvertVariantToJson(Variant(), json));
    EXPECT_TRUE(log.Has(kLogLevelError, "Unexpected variant type 0 not processed"));

    Variant emptyInts;
    // Calling the mutable accessor is enough to select the integer list in the oneof, so this is a
    // list without elements and not an unset variant like the one above.
    emptyInts.mutable_int_list();
    ASSERT_TRUE(ConvertVariantToJson(emptyInts, json));
    EXPECT_TRUE(json.isArray());
    EXPECT_EQ(json.size(), 0u);

    // A later entry of the same key wins in the JSON object.
    Variant map;
    // The map is a repeated field of key and value entries, so the message itself can hold the
    // same key twice; only the JSON object forces a single value.
    auto* first = map.mutable_named_map()->add_fields();
    first->set_key("k");
    first->mutable_value()->set_int_value(1);
    auto* second = map.mutable_named_map()->add_fields();
    second->set_key("k");
    second->mutable_value()->set_int_value(2);
    ASSERT_TRUE(ConvertVariantToJson(map, json));
    EXPECT_EQ(json["k"].asInt(), 2);
}

// The second argument decides whether a plain string gets quotes.
TEST(VariantToString, FormsOfEveryKind) {
    Variant v;
    EXPECT_EQ(VariantToString(v, true), "(not set)");
    v.set_string_value("hi");
    EXPECT_EQ(VariantToString(v, false), "hi");
    EXPECT_EQ(VariantToString(v, true), "\"hi\"");

    // The expected texts are those of printf's %g with six significant digits: 123456 still fits,
    // 1234567 is rounded to 1.23457e+06, and the exponent form begins below 0.0001.
    const std::pair<float, const char*> floats[] = {
        {3.0f, "3"},           {0.5f, "0.5"},     {1e-5f, "1e-05"}, {0.0001f, "0.0001"}, {1234567.0f, "1.23457e+06"},
        {123456.0f, "123456"}, {-2.25f, "-2.25"},
    };
    for (const auto& [value, text] : floats) {
        v.set_float_value(value);
        EXPECT_EQ(VariantToString(v, false), text);
    }

    // The assignment in the last argument clears v and yields v itself, so the conversion writes
    // into the same variable. The expected text shows that quotes differ inside a map: a string
    // value keeps them even with the flag off, while the strings of a list do not.
    ASSERT_TRUE(ConvertJsonToVariant("ctx", ParseTestJson("{\"k\": \"v\", \"n\": [\"x\", \"y\"]}"), v = Variant()));
    EXPECT_EQ(VariantToString(v, false), "{\"k\": \"v\", \"n\": [x, y]}");
    v.Clear();
    v.mutable_bool_list()->add_values(true);
    v.mutable_bool_list()->add_values(false);
    EXPECT_EQ(VariantToString(v, false), "[true, false]");
}

class CoercionTest : public ::testing::Test {
protected:
    CoercionTest() {
        ParseEnumerations(ParseTestJson(R"({"EnumerationTypes": {"Mode": {"Values": ["Fast", "Slow"]}}})"),
                          "EnumerationTypes", description.GetEnumerations());
        // Percent has float as its base type, so coercing to it must act like coercing to float:
        // the text 3 becomes a float value, not an integer.
        auto percent = std::make_shared<qv::cfg::SimpleType>();
        percent->set_name("Percent");
        percent->set_base_type("float");
        description.GetSimpleTypes().Register("Percent", percent);
    }
    ConfigurationDescription description;
};

struct TextCase {
    const char* text;
    const char* type;
    bool ok;
    int kind;              // kind afterwards
    const char* expected;  // VariantToString afterwards
    const char* message;   // expected error record, or null
};

TEST_F(CoercionTest, TextToTypes) {
    // A false result does not mean the variant is untouched: 12abc fails for integer yet leaves
    // the integer 12, while abc leaves the original string. The number with twenty digits exceeds
    // 64 bits and stays a string. Boolean words are matched with their case, so Yes fails where
    // yes passes; enumerants ignore case and are rewritten to the declared spelling, so SLOW
    // becomes Slow. For a JSON base the text itself serves as the context name in the error.
    const TextCase cases[] = {
        {"yes", "boolean", true, Variant::kBoolValue, "true", nullptr},
        {"1", "boolean", true, Variant::kBoolValue, "true", nullptr},
        {"f", "boolean", true, Variant::kBoolValue, "false", nullptr},
        {"Yes", "boolean", false, Variant::kStringValue, "Yes", "Unexpected value for boolean: Yes"},
        {"12", "integer", true, Variant::kIntValue, "12", nullptr},
        {"  -7", "integer", true, Variant::kIntValue, "-7", nullptr},
        {"12abc", "integer", false, Variant::kIntValue, "12", "Unexpected value for integer: 12abc"},
        {"abc", "integer", false, Variant::kStringValue, "abc", "Unexpected value for integer: abc"},
        {"", "integer", false, Variant::kStringValue, "", "Unexpected value for integer: "},
        {"99999999999999999999", "integer", false, Variant::kStringValue, "99999999999999999999",
         "Unexpected value for integer: 99999999999999999999"},
        {"2.5", "float", true, Variant::kFloatValue, "2.5", nullptr},
        {"2.5x", "float", false, Variant::kFloatValue, "2.5", "Unexpected value for float: 2.5x"},
        {"3", "Percent", true, Variant::kFloatValue, "3", nullptr},
        {"fast", "Mode", true, Variant::kStringValue, "Fast", nullptr},
        {"SLOW", "Mode", true, Variant::kStringValue, "Slow", nullptr},
        {"medium", "Mode", false, Variant::kStringValue, "medium", "Unrecognized enumerant 'medium' for 'Mode'"},
        {"anything", "any", true, Variant::kStringValue, "anything", nullptr},
        {"text", "string", true, Variant::kStringValue, "text", nullptr},
        // Other bases read the text as JSON and take what it spells, without checking it against the base.
        {"[1, 2, 3]", "vec3", true, Variant::kIntList, "[1, 2, 3]", nullptr},
        {"{\"a\": 1}", "namedMap", true, Variant::kNamedMap, "{\"a\": 1}", nullptr},
        {"[1, true]", "vec3", false, Variant::VALUE_NOT_SET, "(not set)",
         "Array in [1, true] must have homogenous elements"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " as " + c.type);
        qvtest::LogCapture log;
        Variant variant;
        EXPECT_EQ(CoerceStringToType(c.type, c.text, description, variant), c.ok) << log.Dump();
        EXPECT_EQ(variant.value_case(), c.kind);
        EXPECT_EQ(VariantToString(variant, false), c.expected);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.Has(kLogLevelError, c.message)) << log.Dump();
        } else {
            // Rows without an expected message must stay free of warnings too, so a coercion that
            // succeeds noisily fails here.
            EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0) << log.Dump();
        }
    }
}

// Text that is not valid JSON leaves the string in the variant. This differs from [1, true] in the
// table above, which parses but fails in the conversion and leaves the variant unset.
TEST_F(CoercionTest, UnparsableTextForOtherBaseFails) {
    qvtest::LogCapture log;
    Variant variant;
    EXPECT_FALSE(CoerceStringToType("vec3", "{bad", description, variant));
    EXPECT_TRUE(log.Mentions("Failed to convert from string: ")) << log.Dump();
    EXPECT_EQ(variant.value_case(), Variant::kStringValue);
}

TEST_F(CoercionTest, NonTextValues) {
    struct Case {
        const char* json;  // the value, as JSON
        const char* type;
        bool ok;
        const char* expected;
        int kind;
    };
    // Integers widen to float, alone or in a list, but 3.5 is not narrowed to integer and stays a
    // float. An empty list takes the kind of the target, and for vec3 it is filled with three
    // zeros. Types without a conversion rule here, such as Mode or undeclared, accept the value as
    // it is. An integer list given for vec3 becomes a float list, whereas the same list given as
    // text in TextToTypes stays an integer list.
    const Case cases[] = {
        {"3", "float", true, "3", Variant::kFloatValue},
        {"3", "Percent", true, "3", Variant::kFloatValue},
        {"3.5", "integer", false, "3.5", Variant::kFloatValue},
        {"true", "integer", false, "true", Variant::kBoolValue},
        {"[1, 2]", "vec3", true, "[1, 2]", Variant::kFloatList},  // lengths are not checked
        {"[1, 2, 3, 4]", "quat", true, "[1, 2, 3, 4]", Variant::kFloatList},
        {"[1, 2]", "integerList", true, "[1, 2]", Variant::kIntList},
        {"[]", "vec3", true, "[0, 0, 0]", Variant::kFloatList},
        {"[]", "integerList", true, "[]", Variant::kIntList},
        {"[]", "stringList", true, "[]", Variant::kStringList},
        {"[\"a\"]", "integerList", false, "[a]", Variant::kStringList},
        {"{\"a\": 1}", "namedMap", true, "{\"a\": 1}", Variant::kNamedMap},
        {"[{\"a\": 1}]", "namedMapList", true, "[{\"a\": 1}]", Variant::kNamedMapList},
        {"{}", "namedMap", false, "(not set)", Variant::VALUE_NOT_SET},  // an empty object is no empty map
        {"5", "keyOrButton", true, "5", Variant::kIntValue},
        {"5", "Mode", true, "5", Variant::kIntValue},
        {"5", "undeclared", true, "5", Variant::kIntValue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.json) + " as " + c.type);
        qvtest::LogCapture log;
        Variant variant;
        ASSERT_TRUE(ConvertJsonToVariant("ctx", ParseTestJson(c.json), variant));
        EXPECT_EQ(CoerceVariantToType(variant, c.type, description), c.ok);
        EXPECT_EQ(VariantToString(variant, false), c.expected);
        // The printed text alone cannot prove the conversion, since 3 looks the same as an integer
        // and as a float.
        EXPECT_EQ(variant.value_case(), c.kind);
        EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0) << log.Dump();  // the caller reports a mismatch
    }
}

TEST(GetVariantFloat, NumbersAndFallback) {
    Variant v;
    v.set_float_value(1.5f);
    EXPECT_EQ(GetVariantFloat("x", v, 9.0f), 1.5f);
    v.set_int_value(-4);
    EXPECT_EQ(GetVariantFloat("x", v, 9.0f), -4.0f);

    qvtest::LogCapture log;
    v.set_string_value("1.5");
    // Text is not parsed, even when it spells a number: the string 1.5 gives the fallback 9. The
    // type number in the warning is the variant's value_case, 1 for a string and 0 for an unset
    // variant.
    EXPECT_EQ(GetVariantFloat("x", v, 9.0f), 9.0f);
    EXPECT_TRUE(log.Has(kLogLevelWarning, "Expected float or integer for 'x', got type 1")) << log.Dump();
    EXPECT_EQ(GetVariantFloat("y", Variant(), 2.0f), 2.0f);
    EXPECT_TRUE(log.Has(kLogLevelWarning, "Expected float or integer for 'y', got type 0")) << log.Dump();
}

TEST(VariantHelpers, TypeNamesListsAndFloatFamily) {
    const char* const names[] = {
        "",          "string",      "integer",  "float",       "boolean", "stringList", "integerList",
        "floatList", "booleanList", "namedMap", "namedMapList"};
    // The index is the value_case number, so the order of names has to follow the numbers of the
    // oneof fields. The unset case 0 and numbers outside the range on either side give an empty
    // name.
    for (int kind = 0; kind <= 10; ++kind) {
        EXPECT_EQ(VariantTypeName(kind), names[kind]);
    }
    EXPECT_EQ(VariantTypeName(11), "");
    EXPECT_EQ(VariantTypeName(-1), "");

    for (const char* type : {"floatList", "point2", "point3", "vec3", "vec4", "rgb", "rgba", "quat"}) {
        EXPECT_TRUE(IsFloatListType(type)) << type;
    }
    // The match is exact and respects case, so Vec3 is refused although vec3 is accepted.
    for (const char* type : {"float", "integerList", "Vec3", "color"}) {
        EXPECT_FALSE(IsFloatListType(type)) << type;
    }

    Variant v;
    EXPECT_FALSE(IsEmptyList(v));
    // Each mutable call for another kind switches the oneof and discards the former value, so no
    // Clear is needed between the checks. That is why the boolean list at the end is empty
    // although the float list before it held 1.0.
    v.mutable_named_map();
    EXPECT_FALSE(IsEmptyList(v));  // a map is not a list
    v.mutable_named_map_list();
    EXPECT_TRUE(IsEmptyList(v));
    v.mutable_float_list()->add_values(1.0f);
    EXPECT_FALSE(IsEmptyList(v));
    v.mutable_bool_list();
    EXPECT_TRUE(IsEmptyList(v));
}

}  // namespace
