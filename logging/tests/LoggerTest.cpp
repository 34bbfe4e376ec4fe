#include "logging/Logger.h"

#include <gtest/gtest.h>

TEST(LoggerSmoke, MacrosCompileAndDeliver) {
    QV_LOG_INFO("hello %d", 1);
    QV_LOG_STREAM(kLogLevelInfo) << "stream " << 2;
    CHECK(true);
}
