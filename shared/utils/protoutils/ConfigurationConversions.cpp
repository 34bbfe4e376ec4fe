// Readers of configuration-setting values written in several shapes, and the surface-format mapping.

#include <cmath>
#include <vector>

#include "graphics.pb.h"
#include "properties.pb.h"
#include "shared/utils/protoutils/ProtoUtils.h"

namespace {

constexpr float kDegreesToRadians = 0.017453292f;

// The numbers of a float_list or int_list value, as floats; false for every other member.
bool ListValues(const qv::cfg::Variant& from, std::vector<float>* values) {
    values->clear();
    if (from.has_float_list()) {
        values->assign(from.float_list().values().begin(), from.float_list().values().end());
        return true;
    }
    if (from.has_int_list()) {
        values->reserve(from.int_list().values_size());
        for (int64_t value : from.int_list().values()) {
            values->push_back(static_cast<float>(value));
        }
        return true;
    }
    return false;
}

// A scalar float_value or int_value as a float; false for every other member.
bool ScalarValue(const qv::cfg::Variant& from, float* value) {
    if (from.has_float_value()) {
        *value = from.float_value();
        return true;
    }
    if (from.has_int_value()) {
        *value = static_cast<float>(from.int_value());
        return true;
    }
    return false;
}

// The components of a vector value: a scalar stands for all `count` of them, a list must give at least three.
bool VectorComponents(const qv::cfg::Variant& from, size_t count, std::vector<float>* values) {
    float scalar = 0.0f;
    if (ScalarValue(from, &scalar)) {
        values->assign(count, scalar);
        return true;
    }
    return ListValues(from, values) && values->size() > 2;
}

// The quaternion of Euler angles in radians, built as glm builds one (rotation Rz * Ry * Rx).
glm::quat QuaternionFromEulerAngles(float ax, float ay, float az) {
    const float cx = std::cos(ax * 0.5f);
    const float cy = std::cos(ay * 0.5f);
    const float cz = std::cos(az * 0.5f);
    const float sx = std::sin(ax * 0.5f);
    const float sy = std::sin(ay * 0.5f);
    const float sz = std::sin(az * 0.5f);
    glm::quat q;
    q.w = cx * cy * cz + sx * sy * sz;
    q.x = sx * cy * cz - cx * sy * sz;
    q.y = cx * sy * cz + sx * cy * sz;
    q.z = cx * cy * sz - sx * sy * cz;
    return q;
}

}  // namespace

namespace ProtoUtilsDetail {

void ConvertTo(const qv::cfg::Variant& from, glm::quat* to) {
    std::vector<float> values;
    if (ListValues(from, &values)) {
        if (values.size() == 3) {
            // Euler angles in degrees about X, Y and Z.
            *to = QuaternionFromEulerAngles(values[0] * kDegreesToRadians, values[1] * kDegreesToRadians,
                                            values[2] * kDegreesToRadians);
            return;
        }
        if (values.size() == 4) {
            // People write quaternions real part first.
            to->w = values[0];
            to->x = values[1];
            to->y = values[2];
            to->z = values[3];
            return;
        }
    }
    QV_LOG_WARNING("no matching quaternion definition in configuration setting message");
}

void ConvertTo(const qv::cfg::Variant& from, glm::vec3* to) {
    std::vector<float> values;
    if (VectorComponents(from, 3, &values)) {
        *to = glm::vec3(values[0], values[1], values[2]);
        return;
    }
    QV_LOG_WARNING("no matching vector 3 definition in configuration setting message");
}

void ConvertTo(const qv::cfg::Variant& from, glm::vec4* to) {
    std::vector<float> values;
    if (VectorComponents(from, 4, &values)) {
        *to = glm::vec4(values[0], values[1], values[2], values.size() == 3 ? 1.0f : values[3]);
        return;
    }
    QV_LOG_WARNING("no matching vector 3 or 4 definition in configuration setting message");
}

bool ConvertToChecked(const SdkSurfaceFormat& from, qv::sd::SurfaceFormat* to) {
    if (from == SdkSurfaceFormat_Unset) {
        *to = qv::sd::SurfaceFormat_None;
        return true;
    }
    if (from >= SdkSurfaceFormat_None && from <= SdkSurfaceFormat_Value7) {
        *to = static_cast<qv::sd::SurfaceFormat>(from);
        return true;
    }
    QV_LOG_ERROR("Unhandled surface format");
    return false;
}

bool ConvertToChecked(const qv::sd::SurfaceFormat& from, SdkSurfaceFormat* to) {
    if (from >= qv::sd::SurfaceFormat_None && from <= qv::sd::SurfaceFormat_Value7) {
        *to = static_cast<SdkSurfaceFormat>(from);
        return true;
    }
    QV_LOG_ERROR("Unhandled surface format");
    return false;
}

}  // namespace ProtoUtilsDetail
