/*
 * Stateless float arithmetic: each function works from its arguments alone, and the rotation
 * builders return glm quaternions.
 */
#include "sparsedevices/peripheralactions/ActionMath.h"

#include <cmath>

namespace ActionMath {

glm::vec3 Normalize(const glm::vec3& v) {
    const float length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return v / length;
}

glm::quat RotationFromAxisAngle(const glm::vec3& axis, float angle) {
    const float half = angle * 0.5f;
    const float s = std::sin(half);
    glm::quat q(std::cos(half), axis.x * s, axis.y * s, axis.z * s);  // glm takes w first
    const float length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // The negated test also catches a NaN length, which length <= 0 would let through.
    if (!(length > 0.0f)) {
        return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    }
    return glm::quat(q.w / length, q.x / length, q.y / length, q.z / length);
}

glm::quat RotationFromEulerAngles(const glm::vec3& radians) {
    return glm::quat(radians);
}

float RemoveDeadZone(float value, float deadZone) {
    if (value > deadZone) {
        // With deadZone 0.2, 0.6 becomes 0.4 / 0.8 = 0.5 and 1 stays 1.
        return (value - deadZone) / (1.0f - deadZone);
    }
    if (value < -deadZone) {
        return (value + deadZone) / (1.0f - deadZone);
    }
    // A NaN value fails both comparisons and also gives 0.
    return 0.0f;
}

}  // namespace ActionMath
