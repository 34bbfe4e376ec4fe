#pragma once

// Private to the conversion sources: the generated enum setters accept only valid values (debug builds assert), so a
// plain record holding an out-of-range value is logged and sent as the field's default instead.

#include <cstdint>

#include "logging/Logger.h"

namespace ProtoUtilsDetail {

template <typename Enum>
Enum CheckedEnum(int32_t value, bool (*isValid)(int), Enum fallback, const char* what) {
    if (isValid(value)) {
        return static_cast<Enum>(value);
    }
    QV_LOG_ERROR("Invalid %s value %d, sending %d instead", what, static_cast<int>(value), static_cast<int>(fallback));
    return fallback;
}

}  // namespace ProtoUtilsDetail
