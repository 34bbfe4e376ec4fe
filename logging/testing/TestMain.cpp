// The main function of every test program: the private environment first, then GoogleTest (with GoogleMock).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/testing/TestEnvironment.h"

namespace {
// Also made while static objects are constructed, before code of the test program may look at HOME.
[[maybe_unused]] const std::string& g_privateHome = qvtest::PrivateHome();
}  // namespace

int main(int argc, char** argv) {
    qvtest::PrivateHome();
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
