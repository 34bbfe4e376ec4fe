// Vector and rotation helpers of the move and rotate actions.
#pragma once

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

namespace ActionMath {

// v divided by its length (NaN components for a zero vector, which the transform dispatchers refuse).
glm::vec3 Normalize(const glm::vec3& v);

// The unit rotation of `angle` radians about the unit axis; the identity when the result has no length.
glm::quat RotationFromAxisAngle(const glm::vec3& axis, float angle);

// The rotation of the Euler angles in radians (x pitch, y yaw, z roll), as glm's quaternion-from-Euler constructor
// builds it: the hand and controller rotate actions turn by it.
glm::quat RotationFromEulerAngles(const glm::vec3& radians);

// An axis value with its dead zone taken out: 0 within [-deadZone, deadZone]; beyond it the rest of the range is
// stretched back to full size, (value - deadZone) / (1 - deadZone) above and (value + deadZone) / (1 - deadZone)
// below.
float RemoveDeadZone(float value, float deadZone);

}  // namespace ActionMath
