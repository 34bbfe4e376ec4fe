#pragma once

#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "shared/virtualdevicedatatypes/JsonValueUtils.h"

namespace datatypestest {

// Parses JSON written in a test; a typo in the test text fails the test rather than the code under test.
inline Json::Value ParseTestJson(const std::string& text) {
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(jsonvalue::ParseDocument(text, value, errors)) << text << "\n" << errors;
    return value;
}

}  // namespace datatypestest
