// Whether GPU sharing is enabled: the gate first, then the environment switch, then the back end's support test,
// asked anew on every call.
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "graphicsdriverinterface/include/BaseRenderDeviceContext.h"
#include "graphicsdriverinterface/testing/NullRenderDeviceContext.h"
#include "logging/testing/TestEnvironment.h"

namespace {

using namespace qv::graphics::DriverInterface;

// A context of no API: only the support test answers, and it counts the questions.
class SupportOnlyContext : public qvtest::NullRenderDeviceContext {
public:
    // The answer the support test gives; a test sets it before it asks whether sharing is enabled.
    bool supported = true;
    int supportTests = 0;

    // Counting the calls lets a test tell a refusal made before this question from one made by it.
    bool IsGPUSharingSupported() override {
        ++supportTests;
        return supported;
    }
};

// A gate whose answer is fixed when it is made, so that a test can place a refusing or an allowing
// gate in front of the other checks.
class FixedGate : public SharingGate {
public:
    explicit FixedGate(bool allowed) : allowed_(allowed) {}
    bool IsSharingAllowed() override { return allowed_; }

private:
    bool allowed_;
};

// Only the first character counts: "1abc" and "10" switch sharing off, while " 1" begins with a
// space and leaves it on, as do "true", the empty string and an unset variable.
TEST(SharingGateTest, EnvironmentSwitchTurnsSharingOffOnlyForValuesBeginningWithOne) {
    struct Case {
        std::optional<std::string> value;
        bool switchedOff;
    };
    const Case cases[] = {
        {std::nullopt, false}, {"1", true},   {"1abc", true}, {"10", true},
        {"0", false},          {" 1", false}, {"", false},    {"true", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        qvtest::ScopedEnv env(kDisableGPUSharingVariable, c.value);
        for (bool supported : {true, false}) {
            // A new context for each pass starts the count at zero, so the expected 0 or 1 belongs
            // to a single call.
            SupportOnlyContext context;
            context.supported = supported;
            EXPECT_EQ(context.IsGPUSharingEnabled(), !c.switchedOff && supported);
            EXPECT_EQ(context.supportTests, c.switchedOff ? 0 : 1) << "the support test runs only when asked";
        }
    }
}

TEST(SharingGateTest, GateIsAskedFirstAndCanBeRemoved) {
    // The variable is unset here so that a value from the surrounding environment can't decide the
    // result.
    qvtest::ScopedEnv env(kDisableGPUSharingVariable, std::nullopt);
    SupportOnlyContext context;
    context.SetSharingGate(std::make_shared<FixedGate>(false));
    EXPECT_FALSE(context.IsGPUSharingEnabled());
    EXPECT_EQ(context.supportTests, 0);

    context.SetSharingGate(std::make_shared<FixedGate>(true));
    EXPECT_TRUE(context.IsGPUSharingEnabled());
    context.SetSharingGate(nullptr);
    EXPECT_TRUE(context.IsGPUSharingEnabled());
    // The allowing gate and the removed gate each led to one support test; the refusing gate added
    // none.
    EXPECT_EQ(context.supportTests, 2) << "nothing is cached";

    {
        qvtest::ScopedEnv off(kDisableGPUSharingVariable, "1");
        context.SetSharingGate(std::make_shared<FixedGate>(true));
        EXPECT_FALSE(context.IsGPUSharingEnabled()) << "an allowing gate does not override the switch";
    }
}

}  // namespace
