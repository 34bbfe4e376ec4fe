/*
 * Checks how configuration settings are read as quaternions and vectors, and how surface formats
 * convert in both directions. Small builders make a Variant holding one kind of value, and tables
 * pair such variants with the expected result. Each case presets the output, converts, and then
 * expects either the right value and an empty log, or an unchanged output and one log record. The
 * LogCapture is created anew for each case, so records are not carried into the next one.
 */
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "graphics.pb.h"
#include "logging/testing/LogCapture.h"
#include "properties.pb.h"
#include "shared/utils/protoutils/ProtoUtils.h"

using qvtest::CapturedRecord;
using qvtest::LogCapture;

namespace {

// mutable_float_list() marks the list as present even when no value is added, so FloatList({}) is
// an empty list and not the same case as a Variant with nothing set.
qv::cfg::Variant FloatList(std::initializer_list<float> values) {
    qv::cfg::Variant variant;
    qv::cfg::FloatList* list = variant.mutable_float_list();
    for (float value : values) {
        list->add_values(value);
    }
    return variant;
}

qv::cfg::Variant IntList(std::initializer_list<int64_t> values) {
    qv::cfg::Variant variant;
    qv::cfg::IntList* list = variant.mutable_int_list();
    for (int64_t value : values) {
        list->add_values(value);
    }
    return variant;
}

qv::cfg::Variant FloatValue(float value) {
    qv::cfg::Variant variant;
    variant.set_float_value(value);
    return variant;
}

qv::cfg::Variant IntValue(int64_t value) {
    qv::cfg::Variant variant;
    variant.set_int_value(value);
    return variant;
}

qv::cfg::Variant BoolValue() {
    qv::cfg::Variant variant;
    variant.set_bool_value(true);
    return variant;
}

// The text looks like a list of three numbers, but the vector reader is expected to reject it, not
// parse it.
qv::cfg::Variant StringValue() {
    qv::cfg::Variant variant;
    variant.set_string_value("1, 2, 3");
    return variant;
}

// Preset in outputs to show whether a reader wrote to them; no accepted case expects this value.
constexpr float kUntouched = -42.0f;

struct ReaderCase {
    const char* name;
    qv::cfg::Variant value;
    bool accepted;
    glm::vec4 expected;  // x, y, z, w of the result when accepted
};

// Call it after the conversion, with a log that was opened before it. The ASSERT leaves only this
// helper, so a wrong count skips the record checks but the caller's loop goes on.
void ExpectWarnings(const LogCapture& log, size_t count, const std::string& text) {
    ASSERT_EQ(log.Records().size(), count);
    for (const CapturedRecord& record : log.Records()) {
        EXPECT_EQ(record.level, kLogLevelWarning);
        EXPECT_EQ(record.function, "ProtoUtilsDetail::ConvertTo");
        EXPECT_EQ(record.message, text);
    }
}

TEST(ConfigurationConversions, QuaternionReader) {
    // Three values are Euler angles in degrees: 90 about Z gives z = sin 45 and w = cos 45, both
    // 0.7071068. Four values are a quaternion with w first, while the expected column is x, y, z,
    // w, so {2, 3, 4, 5} becomes {3, 4, 5, 2} and is not normalised. Any other length is rejected,
    // even a longer one, unlike in the vector readers.
    const ReaderCase cases[] = {
        {"Euler 90 about Z", FloatList({0, 0, 90}), true, {0, 0, 0.7071068f, 0.7071068f}},
        {"Euler 90 about X as ints", IntList({90, 0, 0}), true, {0.7071068f, 0, 0, 0.7071068f}},
        {"w first", FloatList({1, 0, 0, 0}), true, {0, 0, 0, 1}},
        {"w first as ints", IntList({1, 0, 0, 0}), true, {0, 0, 0, 1}},
        {"w first, not normalised", FloatList({2, 3, 4, 5}), true, {3, 4, 5, 2}},
        {"two values", FloatList({1, 2}), false, {}},
        {"five values", FloatList({1, 2, 3, 4, 5}), false, {}},
        {"empty list", FloatList({}), false, {}},
        {"scalar", FloatValue(1.0f), false, {}},
        {"bool", BoolValue(), false, {}},
        {"nothing set", qv::cfg::Variant(), false, {}},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(kLogLevelInfo);
        glm::quat q;
        q.x = q.y = q.z = q.w = kUntouched;
        ProtoUtils::ConvertTo(c.value, &q);
        if (c.accepted) {
            EXPECT_NEAR(q.x, c.expected.x, 1e-6f);
            EXPECT_NEAR(q.y, c.expected.y, 1e-6f);
            EXPECT_NEAR(q.z, c.expected.z, 1e-6f);
            EXPECT_NEAR(q.w, c.expected.w, 1e-6f);
            EXPECT_TRUE(log.Records().empty());
        } else {
            EXPECT_EQ(q.x, kUntouched);
            EXPECT_EQ(q.w, kUntouched);
            ExpectWarnings(log, 1, "no matching quaternion definition in configuration setting message");
        }
    }
}

// Angles read from a setting come back from the Euler extraction: the two conventions are each other's inverse.
TEST(ConfigurationConversions, QuaternionReaderMatchesTheEulerExtraction) {
    glm::quat q;
    // Three different sizes and one negative sign, so that swapped axes or a lost sign would show.
    ProtoUtils::ConvertTo(FloatList({10, -20, 30}), &q);
    const glm::vec3 degrees = QuaternionToEulerAngles(q) * kRadiansToDegrees;
    EXPECT_NEAR(degrees.x, 10.0f, 1e-4f);
    EXPECT_NEAR(degrees.y, -20.0f, 1e-4f);
    EXPECT_NEAR(degrees.z, 30.0f, 1e-4f);
}

TEST(ConfigurationConversions, Vector3Reader) {
    // A scalar fills all components, and a list needs at least three values, of which the first
    // three are used: {1, 2, 3, 4, 5} reads as {1, 2, 3}.
    const ReaderCase cases[] = {
        {"float scalar", FloatValue(2.5f), true, {2.5f, 2.5f, 2.5f, 0}},
        {"int scalar", IntValue(7), true, {7, 7, 7, 0}},
        {"three floats", FloatList({1, 2, 3}), true, {1, 2, 3, 0}},
        {"five floats", FloatList({1, 2, 3, 4, 5}), true, {1, 2, 3, 0}},
        {"three ints", IntList({-1, 0, 4}), true, {-1, 0, 4, 0}},
        {"two floats", FloatList({1, 2}), false, {}},
        {"empty int list", IntList({}), false, {}},
        {"bool", BoolValue(), false, {}},
        {"string", StringValue(), false, {}},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(kLogLevelInfo);
        glm::vec3 v(kUntouched);
        ProtoUtils::ConvertTo(c.value, &v);
        if (c.accepted) {
            // The conversion to vec3 drops w, which is why the table can leave it 0.
            EXPECT_EQ(v, glm::vec3(c.expected));
            EXPECT_TRUE(log.Records().empty());
        } else {
            EXPECT_EQ(v, glm::vec3(kUntouched));
            ExpectWarnings(log, 1, "no matching vector 3 definition in configuration setting message");
        }
    }
}

TEST(ConfigurationConversions, Vector4Reader) {
    // Differs from the three-component reader in w: a scalar fills it too, a list of three leaves
    // it 1, and longer lists supply it as their fourth value.
    const ReaderCase cases[] = {
        {"float scalar", FloatValue(2.5f), true, {2.5f, 2.5f, 2.5f, 2.5f}},
        {"int scalar", IntValue(-3), true, {-3, -3, -3, -3}},
        {"three floats: w is 1", FloatList({1, 2, 3}), true, {1, 2, 3, 1}},
        {"four floats", FloatList({1, 2, 3, 4}), true, {1, 2, 3, 4}},
        {"six ints", IntList({1, 2, 3, 4, 5, 6}), true, {1, 2, 3, 4}},
        {"two ints", IntList({1, 2}), false, {}},
        {"bool", BoolValue(), false, {}},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(kLogLevelInfo);
        glm::vec4 v(kUntouched);
        ProtoUtils::ConvertTo(c.value, &v);
        if (c.accepted) {
            EXPECT_EQ(v, c.expected);
            EXPECT_TRUE(log.Records().empty());
        } else {
            EXPECT_EQ(v, glm::vec4(kUntouched));
            ExpectWarnings(log, 1, "no matching vector 3 or 4 definition in configuration setting message");
        }
    }
}

TEST(ConfigurationConversions, SurfaceFormatsBothWays) {
    struct Case {
        int32_t api;
        bool accepted;
        int expectedMessage;
    };
    // The marker 0x7FFFFFFF is accepted and becomes 0, the same as SdkSurfaceFormat_None, so the
    // mapping cannot be reversed for it. 8 and -1 lie just outside the valid range on either side.
    const Case cases[] = {{0, true, 0},          {1, true, 1},  {5, true, 5},  {7, true, 7},
                          {0x7FFFFFFF, true, 0}, {8, false, 0}, {-1, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.api);
        LogCapture log(kLogLevelInfo);
        // No accepted case expects Value6, so a conversion that reports success without writing
        // would be noticed.
        qv::sd::SurfaceFormat format = qv::sd::SurfaceFormat_Value6;
        EXPECT_EQ(ProtoUtils::ConvertToChecked(static_cast<SdkSurfaceFormat>(c.api), &format), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(format, c.expectedMessage);
            EXPECT_TRUE(log.Records().empty());
        } else {
            EXPECT_EQ(format, qv::sd::SurfaceFormat_Value6);
            ASSERT_EQ(log.Records().size(), 1u);
            EXPECT_EQ(log.Records()[0].level, kLogLevelError);
            EXPECT_EQ(log.Records()[0].function, "ProtoUtilsDetail::ConvertToChecked");
            EXPECT_EQ(log.Records()[0].message, "Unhandled surface format");
        }
    }

    // In this direction the numbers stay the same. The output starts as the marker, which lies
    // outside 0..7, so a missing write fails the comparison.
    for (int value = 0; value <= 7; ++value) {
        SdkSurfaceFormat api = SdkSurfaceFormat_Unset;
        EXPECT_TRUE(ProtoUtils::ConvertToChecked(static_cast<qv::sd::SurfaceFormat>(value), &api));
        EXPECT_EQ(api, value);
    }
    // Opened after the loop, so the count below covers only the rejected value.
    LogCapture log(kLogLevelInfo);
    SdkSurfaceFormat api = SdkSurfaceFormat_Depth;
    EXPECT_FALSE(ProtoUtils::ConvertToChecked(static_cast<qv::sd::SurfaceFormat>(9), &api));
    EXPECT_EQ(api, SdkSurfaceFormat_Depth);
    EXPECT_EQ(log.Records().size(), 1u);
}

}  // namespace
