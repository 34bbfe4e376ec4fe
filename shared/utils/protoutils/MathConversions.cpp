#include <algorithm>
#include <cmath>

#include "channels.pb.h"
#include "qvsdktypes.pb.h"
#include "shared/utils/protoutils/ProtoUtils.h"

namespace ProtoUtilsDetail {

void ConvertTo(const SdkMat4f& from, qv::math::QVMat4f* to) {
    to->mutable_matrix()->Reserve(to->matrix_size() + 16);
    for (float value : from.matrix) {
        to->add_matrix(value);
    }
}

void ConvertTo(const qv::math::QVMat4f& from, SdkMat4f* to) {
    // A peer may send any number of values: never more than the record holds.
    const int count = std::min(from.matrix_size(), 16);
    for (int i = 0; i < count; ++i) {
        to->matrix[i] = from.matrix(i);
    }
}

void ConvertTo(const qv::math::QVMat4f& from, glm::mat4* to) {
    // Missing values take the identity's elements rather than reading past the end.
    glm::mat4 result(1.0f);
    const int count = std::min(from.matrix_size(), 16);
    for (int i = 0; i < count; ++i) {
        result[i / 4][i % 4] = from.matrix(i);
    }
    *to = result;
}

void ConvertTo(const SdkCoordinateFrameUID& from, qv::sd::QVCoordinateFrameUID* to) {
    to->Clear();
    to->add_data(from.data[0]);
    to->add_data(from.data[1]);
}

void ConvertTo(const qv::sd::QVCoordinateFrameUID& from, SdkCoordinateFrameUID* to) {
    to->data[0] = from.data_size() > 0 ? from.data(0) : 0;
    to->data[1] = from.data_size() > 1 ? from.data(1) : 0;
}

void ConvertTo(const qv::ch::QuatChannelDataEvent& from, qv::math::QVQuaternionf* to) {
    to->set_x(from.x());
    to->set_y(from.y());
    to->set_z(from.z());
    to->set_w(from.w());
}

void ConvertTo(const qv::ch::Vec3ChannelDataEvent& from, qv::math::QVVec3f* to) {
    to->set_x(from.x());
    to->set_y(from.y());
    to->set_z(from.z());
}

}  // namespace ProtoUtilsDetail

glm::vec3 QuaternionToEulerAngles(const glm::quat& q) {
    // The rotation matrix as glm builds it from a quaternion (column-major, mCR = column C, row R), not normalised.
    const float x = q.x;
    const float y = q.y;
    const float z = q.z;
    const float w = q.w;
    const float m00 = 1.0f - 2.0f * (y * y + z * z);
    const float m01 = 2.0f * (x * y + w * z);
    const float m02 = 2.0f * (x * z - w * y);
    const float m10 = 2.0f * (x * y - w * z);
    const float m11 = 1.0f - 2.0f * (x * x + z * z);
    const float m12 = 2.0f * (y * z + w * x);
    const float m20 = 2.0f * (x * z + w * y);
    const float m21 = 2.0f * (y * z - w * x);
    const float m22 = 1.0f - 2.0f * (x * x + y * y);

    // Rotation = Rz(az) * Ry(ay) * Rx(ax), all in single precision.
    const float ax = std::atan2(m12, m22);
    const float ay = std::atan2(-m02, std::sqrt(m00 * m00 + m01 * m01));
    const float s = std::sin(ax);
    const float c = std::cos(ax);
    const float az = std::atan2(s * m20 - c * m10, c * m11 - s * m21);
    return glm::vec3(ax, ay, az);
}
