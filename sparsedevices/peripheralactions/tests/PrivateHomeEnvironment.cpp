// Compiled into test programs that must not see the real per-user directory: sets a private HOME before the first
// test runs.
#include <gtest/gtest.h>

#include "sparsedevices/peripheralactions/tests/ActionTestSupport.h"

namespace {

class PrivateHomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ActionTestHome(); }
};

const auto* const kPrivateHomeEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateHomeEnvironment);

}  // namespace
