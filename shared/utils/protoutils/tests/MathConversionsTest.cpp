/*
 * Checks the conversions between glm values, plain Sdk structs and protobuf messages, and the
 * extraction of Euler angles from a quaternion. The tests build their inputs locally and share no
 * state, so they can run in any order. Several outputs start from values that differ from the
 * expected result, so a conversion that leaves its target alone fails. The later tests cover
 * repeated fields of the wrong length, angles near the edges of their range, and a null output
 * that must end the process.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "channels.pb.h"
#include "qvsdktypes.pb.h"
#include "shared/utils/protoutils/ProtoUtils.h"

namespace {

TEST(MathConversions, QuaternionRoundTripKeepsComponentsInPlaceAndSetsEveryField) {
    glm::quat q;
    q.x = 0.1f;
    q.y = 0.2f;
    q.z = 0.3f;
    q.w = 0.9f;
    qv::math::QVQuaternionf message;
    ProtoUtils::ConvertTo(q, &message);
    EXPECT_TRUE(message.has_x() && message.has_y() && message.has_z() && message.has_w());
    EXPECT_TRUE(message.IsInitialized());
    // Exact comparison works here because the components are copied as floats, with no arithmetic
    // in between.
    EXPECT_EQ(message.x(), 0.1f);
    EXPECT_EQ(message.w(), 0.9f);

    // This glm constructor takes w first, so the start value is the identity and differs from the
    // message in all four components.
    glm::quat back(1.0f, 0.0f, 0.0f, 0.0f);
    ProtoUtils::ConvertTo(message, &back);
    EXPECT_EQ(back.x, 0.1f);
    EXPECT_EQ(back.y, 0.2f);
    EXPECT_EQ(back.z, 0.3f);
    EXPECT_EQ(back.w, 0.9f);

    SdkQuaternionf sdk{};
    ProtoUtils::ConvertTo(message, &sdk);
    EXPECT_EQ(sdk.x, 0.1f);
    EXPECT_EQ(sdk.w, 0.9f);
    qv::math::QVQuaternionf again;
    ProtoUtils::ConvertTo(sdk, &again);
    // Comparing the bytes also covers y and z and which fields are set, none of which the checks
    // on sdk look at.
    EXPECT_EQ(again.SerializeAsString(), message.SerializeAsString());
}

TEST(MathConversions, UnsetQuaternionReadsAsIdentity) {
    // Starting with w at 0 shows that the unset message really writes its default of 1.
    glm::quat q(0.0f, 0.0f, 0.0f, 0.0f);
    ProtoUtils::ConvertTo(qv::math::QVQuaternionf(), &q);
    EXPECT_EQ(q.x, 0.0f);
    EXPECT_EQ(q.y, 0.0f);
    EXPECT_EQ(q.z, 0.0f);
    EXPECT_EQ(q.w, 1.0f);
}

TEST(MathConversions, VectorsBothWays) {
    qv::math::QVVec3f message;
    ProtoUtils::ConvertTo(glm::vec3(1.5f, -2.0f, 3.25f), &message);
    EXPECT_TRUE(message.IsInitialized());
    SdkVec3f sdk{};
    ProtoUtils::ConvertTo(message, &sdk);
    EXPECT_EQ(sdk.x, 1.5f);
    EXPECT_EQ(sdk.y, -2.0f);
    EXPECT_EQ(sdk.z, 3.25f);

    glm::vec3 v;
    ProtoUtils::ConvertTo(qv::math::QVVec3f(), &v);
    EXPECT_EQ(v, glm::vec3(0.0f));

    SdkVec3f fromGlm{};
    ProtoUtils::ConvertTo(glm::vec3(4.0f, 5.0f, 6.0f), &fromGlm);
    EXPECT_EQ(fromGlm.z, 6.0f);
    glm::quat q;
    q.x = 1.0f;
    q.y = 2.0f;
    q.z = 3.0f;
    q.w = 4.0f;
    SdkQuaternionf quatFromGlm{};
    ProtoUtils::ConvertTo(q, &quatFromGlm);
    EXPECT_EQ(quatFromGlm.x, 1.0f);
    EXPECT_EQ(quatFromGlm.w, 4.0f);
}

TEST(MathConversions, TransformWithoutPartsGivesOriginAndIdentity) {
    // The nines must be overwritten: a missing part is replaced by its default, not skipped. The
    // rotation comes first in this initializer, then the position.
    SdkTransform transform{{9, 9, 9, 9}, {9, 9, 9}};
    ProtoUtils::ConvertTo(qv::math::QVTransform(), &transform);
    EXPECT_EQ(transform.position.x, 0.0f);
    EXPECT_EQ(transform.position.y, 0.0f);
    EXPECT_EQ(transform.position.z, 0.0f);
    EXPECT_EQ(transform.rotation.x, 0.0f);
    EXPECT_EQ(transform.rotation.w, 1.0f);

    qv::math::QVTransform message;
    ProtoUtils::ConvertTo(SdkTransform{{0.0f, 0.0f, 0.5f, 0.5f}, {1.0f, 2.0f, 3.0f}}, &message);
    EXPECT_TRUE(message.IsInitialized());
    EXPECT_EQ(message.position().y(), 2.0f);
    EXPECT_EQ(message.rotation().z(), 0.5f);
}

TEST(MathConversions, RectangleSetsAllFourFields) {
    qv::math::QVRectf rect;
    ProtoUtils::ConvertTo(SdkRectf{1.0f, 2.0f, 640.0f, 480.0f}, &rect);
    EXPECT_TRUE(rect.IsInitialized());
    EXPECT_EQ(rect.w(), 640.0f);
    EXPECT_EQ(rect.h(), 480.0f);
}

TEST(MathConversions, MatrixKeepsMemoryOrderAndColumnMajorLayout) {
    SdkMat4f sdk{};
    // Each element holds its own index, so any reordering shows up as a wrong value.
    for (int i = 0; i < 16; ++i) {
        sdk.matrix[i] = static_cast<float>(i);
    }
    qv::math::QVMat4f message;
    ProtoUtils::ConvertTo(sdk, &message);
    ASSERT_EQ(message.matrix_size(), 16);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(message.matrix(i), static_cast<float>(i));
    }

    glm::mat4 m;
    ProtoUtils::ConvertTo(message, &m);
    EXPECT_EQ(m[0][1], 1.0f);  // value 1: column 0, row 1
    EXPECT_EQ(m[1][0], 4.0f);  // value 4: column 1, row 0
    // The flat index is column * 4 + row, here 3 * 4 + 2 = 14.
    EXPECT_EQ(m[3][2], 14.0f);
}

// A peer chooses how many values a matrix carries: the record must never be written or read past its 16 values.
TEST(MathConversions, MatrixOfAnyLengthStaysInBounds) {
    struct Case {
        int count;
        float expectedLast;   // SdkMat4f element 15 after the copy (it starts at -1)
        float expectedGlm33;  // glm element (3, 3)
        float expectedGlm01;  // glm element (0, 1): value 1 or the identity's 0
    };
    // Message value i is 100 + i, so a full matrix ends with 115. With 3 values the Sdk record
    // keeps its old -1 in element 15, while the glm matrix falls back to the identity's 1 there
    // and still takes value 1, which is 101. With 40 values the surplus is dropped.
    const Case cases[] = {
        {0, -1.0f, 1.0f, 0.0f},
        {3, -1.0f, 1.0f, 101.0f},
        {16, 115.0f, 115.0f, 101.0f},
        {40, 115.0f, 115.0f, 101.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        // The guard follows the matrix directly, so a write of a 17th float would change it.
        struct Guarded {
            SdkMat4f matrix;
            float guard;
        } target;
        std::fill(std::begin(target.matrix.matrix), std::end(target.matrix.matrix), -1.0f);
        target.guard = 42.0f;
        qv::math::QVMat4f message;
        for (int i = 0; i < c.count; ++i) {
            message.add_matrix(100.0f + static_cast<float>(i));
        }
        ProtoUtils::ConvertTo(message, &target.matrix);
        EXPECT_EQ(target.matrix.matrix[15], c.expectedLast);
        EXPECT_EQ(target.guard, 42.0f);
        if (c.count > 0) {
            EXPECT_EQ(target.matrix.matrix[0], 100.0f);
        }

        // The 7 on the diagonal must not survive: with no values at all, element (3, 3) has to
        // read 1.
        glm::mat4 m(7.0f);
        ProtoUtils::ConvertTo(message, &m);
        EXPECT_EQ(m[3][3], c.expectedGlm33);
        EXPECT_EQ(m[0][1], c.expectedGlm01);
    }
}

TEST(MathConversions, CoordinateFrameIdAlwaysTravelsAsTwoWords) {
    qv::sd::QVCoordinateFrameUID message;
    // The three old words must be cleared first. Appending alone would leave five words instead of
    // two.
    message.add_data(1);
    message.add_data(2);
    message.add_data(3);
    ProtoUtils::ConvertTo(SdkCoordinateFrameUID{{7, 9}}, &message);
    ASSERT_EQ(message.data_size(), 2);
    EXPECT_EQ(message.data(0), 7u);
    EXPECT_EQ(message.data(1), 9u);

    struct Case {
        std::vector<uint64_t> words;
        uint64_t first;
        uint64_t second;
    };
    // Missing words become 0 and words after the second are ignored.
    const Case cases[] = {{{}, 0, 0}, {{5}, 5, 0}, {{5, 6}, 5, 6}, {{5, 6, 7}, 5, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.size());
        qv::sd::QVCoordinateFrameUID from;
        for (uint64_t word : c.words) {
            from.add_data(word);
        }
        // The 99s show that padding is actually written: for {5} the second word has to change to
        // 0.
        SdkCoordinateFrameUID to{{99, 99}};
        ProtoUtils::ConvertTo(from, &to);
        EXPECT_EQ(to.data[0], c.first);
        EXPECT_EQ(to.data[1], c.second);
    }
}

TEST(MathConversions, ChannelEventsDropTheirAbsoluteFlag) {
    qv::ch::QuatChannelDataEvent quatEvent;
    // Only x and the flag are set, so the other components come from the event's defaults.
    quatEvent.set_x(0.5f);
    quatEvent.set_absolute(false);
    qv::math::QVQuaternionf q;
    ProtoUtils::ConvertTo(quatEvent, &q);
    EXPECT_TRUE(q.IsInitialized());
    EXPECT_EQ(q.x(), 0.5f);
    EXPECT_EQ(q.w(), 1.0f);  // the event's default w

    qv::ch::Vec3ChannelDataEvent vecEvent;
    vecEvent.set_x(1.0f);
    vecEvent.set_y(2.0f);
    vecEvent.set_z(3.0f);
    qv::math::QVVec3f v;
    ProtoUtils::ConvertTo(vecEvent, &v);
    EXPECT_TRUE(v.IsInitialized());
    EXPECT_EQ(v.z(), 3.0f);
}

// Takes w last and assigns by name, which keeps the tables below independent of glm's w-first
// constructor.
glm::quat Quat(float x, float y, float z, float w) {
    glm::quat q;
    q.x = x;
    q.y = y;
    q.z = z;
    q.w = w;
    return q;
}

TEST(EulerAngles, KnownRotations) {
    // A rotation by an angle t has sin(t / 2) on its axis and cos(t / 2) in w, so 30 degrees needs
    // the sine and cosine of 15. The expected angle is the full 30 degrees, 0.5235988 radians.
    const float half30 = 0.2617994f;  // 15 degrees
    struct Case {
        const char* name;
        glm::quat q;
        glm::vec3 expected;
    };
    const Case cases[] = {
        {"identity", Quat(0, 0, 0, 1), {0, 0, 0}},
        {"90 about Z", Quat(0, 0, 0.7071068f, 0.7071068f), {0, 0, 1.5707964f}},
        {"30 about X", Quat(std::sin(half30), 0, 0, std::cos(half30)), {0.5235988f, 0, 0}},
        {"30 about Y", Quat(0, std::sin(half30), 0, std::cos(half30)), {0, 0.5235988f, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const glm::vec3 angles = QuaternionToEulerAngles(c.q);
        EXPECT_NEAR(angles.x, c.expected.x, 1e-6f);
        EXPECT_NEAR(angles.y, c.expected.y, 1e-6f);
        EXPECT_NEAR(angles.z, c.expected.z, 1e-6f);
    }
    // The middle angle of the rotation about Z is a negative zero, which the text output shows as "-0".
    EXPECT_TRUE(std::signbit(QuaternionToEulerAngles(Quat(0, 0, 0.7071068f, 0.7071068f)).y));
}

// The extraction inverts glm's quaternion-from-angles constructor inside its range, which glm::eulerAngles does not
// promise for every angle triple.
TEST(EulerAngles, InvertsGlmConstructionInsideTheRange) {
    const float degree = 0.017453292f;
    for (float a = -179.0f; a <= 180.0f; a += 37.0f) {
        // The middle angle runs from -89 to 87 and stays clear of 90 degrees, where the first and
        // third angles are no longer unique and the comparison would fail.
        for (float b = -89.0f; b < 90.0f; b += 22.0f) {
            for (float c = -179.0f; c <= 180.0f; c += 41.0f) {
                const glm::quat q(glm::vec3(a * degree, b * degree, c * degree));
                const glm::vec3 angles = QuaternionToEulerAngles(q);
                // The tolerance of 2e-4 radians is about 0.011 degrees. It is wider than in the
                // table test because three angles are combined in float and the steepest ones lose
                // more precision.
                ASSERT_NEAR(angles.x, a * degree, 2e-4f) << a << " " << b << " " << c;
                ASSERT_NEAR(angles.y, b * degree, 2e-4f) << a << " " << b << " " << c;
                ASSERT_NEAR(angles.z, c * degree, 2e-4f) << a << " " << b << " " << c;
            }
        }
    }
}

using MathConversionsDeathTest = ::testing::Test;

// GoogleTest runs suites whose name ends in DeathTest before the others, which is why the alias
// exists.
TEST_F(MathConversionsDeathTest, NullOutputEndsTheProcessWithTheCheckRecord) {
    // The threadsafe style starts the test binary again for the dying statement instead of relying
    // on a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The cast gives the null pointer a type, which overload resolution needs. The pattern is a
    // regular expression matched against stderr, hence the escaped stars and brackets.
    EXPECT_DEATH(ProtoUtils::ConvertTo(glm::vec3(1.0f), static_cast<qv::math::QVVec3f*>(nullptr)),
                 "\\*\\*\\*\\* CHECK FAILED \\(aborting\\) \\*\\*\\*\\* ");
    EXPECT_DEATH(ProtoUtils::ConvertToChecked(SdkSurfaceFormat_Color, static_cast<qv::sd::SurfaceFormat*>(nullptr)),
                 "CHECK FAILED");
}

}  // namespace
