// Vector and rotation helpers of the move and rotate actions.
#pragma once

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

namespace ActionMath {

// v divided by its length (NaN components for a zero vector, which the transform dispatchers refuse).
glm::vec3 Normalize(const glm::vec3& v);

// The unit rotation of `angle` radians about the unit axis; the identity when the result has no length.
glm::quat RotationFromAxisAngle(const glm::vec3& axis, float angle);

}  // namespace ActionMath
