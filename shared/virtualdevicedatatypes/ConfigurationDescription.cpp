/*
 * Supplies the built-in type names and gives a default-constructed description its own copy of
 * them.
 */
#include "shared/virtualdevicedatatypes/ConfigurationDescription.h"

const std::set<std::string>& ConfigurationDescription::BuiltInTypeNames() {
    // Built on the first call and kept until the process exits, so the returned reference stays
    // usable.
    static const std::set<std::string> names = {
        "boolean",    "integer",  "float",        "string",      "booleanList", "integerList", "floatList",
        "stringList", "namedMap", "namedMapList", "point2",      "point3",      "vec3",        "rgb",
        "vec4",       "quat",     "rgba",         "keyOrButton", "analogInput", "any",
    };
    return names;
}

ConfigurationDescription::ConfigurationDescription() : knownTypeNames_(BuiltInTypeNames()) {}
