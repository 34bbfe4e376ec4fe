// The group's bookkeeping: every shareable has handles in every context exactly once, in joining and registration
// order; each thread sees its own current context; refusals leave everything as it was.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContext.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContextGroup.h"
#include "logging/testing/LogCapture.h"

namespace {

using namespace qv::graphics::DriverInterface;

// Records the contexts it is added to and removed from, by their names in the test.
class RecordingShareable : public VulkanShareable {
public:
    // The call list is held by reference and shared by all shareables of a test, so one vector
    // shows the order of calls across them. It must outlive every call into the shareable.
    explicit RecordingShareable(std::vector<std::string>& calls, std::string name)
        : calls_(calls), name_(std::move(name)) {}
    // An entry reads name, sign, context number: adding A to the second context gives "A+2", and
    // removing it gives "A-2".
    bool AddContext(std::shared_ptr<VulkanRenderDeviceContext> context) override {
        calls_.push_back(name_ + "+" + Name(context));
        return true;
    }
    bool RemoveContext(std::shared_ptr<VulkanRenderDeviceContext> context) override {
        calls_.push_back(name_ + "-" + Name(context));
        return true;
    }
    // Static so that Name can look contexts up without a fixture; the fixture fills it before each
    // test and empties it afterwards.
    static std::vector<std::shared_ptr<VulkanRenderDeviceContext>> contexts;

private:
    // Finds the context by pointer identity and answers its position counted from 1. A context
    // outside the list, null included, becomes "?", which matches no expected entry.
    static std::string Name(const std::shared_ptr<VulkanRenderDeviceContext>& context) {
        for (size_t i = 0; i < contexts.size(); ++i) {
            if (contexts[i] == context) {
                return std::to_string(i + 1);
            }
        }
        return "?";
    }
    std::vector<std::string>& calls_;
    std::string name_;
};
std::vector<std::shared_ptr<VulkanRenderDeviceContext>> RecordingShareable::contexts;

// Contexts that are never initialised: the group only compares and holds them.
class VulkanContextGroupTest : public ::testing::Test {
protected:
    void SetUp() override {
        RecordingShareable::contexts = {std::make_shared<VulkanRenderDeviceContext>(),
                                        std::make_shared<VulkanRenderDeviceContext>(),
                                        std::make_shared<VulkanRenderDeviceContext>()};
    }
    void TearDown() override { RecordingShareable::contexts.clear(); }
    // Numbers start at 1 to agree with the recorded names, so Context(1) is element 0. Zero must
    // not be passed: the subtraction would wrap round to a huge index.
    std::shared_ptr<VulkanRenderDeviceContext> Context(size_t number) {
        return RecordingShareable::contexts[number - 1];
    }

    VulkanRenderDeviceContextGroup group_;
    std::vector<std::string> calls_;
};

TEST_F(VulkanContextGroupTest, ShareablesGetHandlesInEveryContextOnceInListOrder) {
    // A is registered between the first and second contexts, so A+2 and A+3 must come from
    // AddContext, while all three B entries come from AddShareable walking the contexts already
    // there.
    ASSERT_TRUE(group_.AddContext(Context(1)));
    auto first = std::make_shared<RecordingShareable>(calls_, "A");
    ASSERT_TRUE(group_.AddShareable(first));
    ASSERT_TRUE(group_.AddContext(Context(2)));
    ASSERT_TRUE(group_.AddContext(Context(3)));
    auto second = std::make_shared<RecordingShareable>(calls_, "B");
    ASSERT_TRUE(group_.AddShareable(second));
    EXPECT_EQ(calls_, (std::vector<std::string>{"A+1", "A+2", "A+3", "B+1", "B+2", "B+3"}));

    calls_.clear();
    ASSERT_TRUE(group_.RemoveContext(Context(2)));
    EXPECT_EQ(calls_, (std::vector<std::string>{"A-2", "B-2"}));

    // The remaining contexts keep their order: a new shareable is added to the first, then the third.
    calls_.clear();
    // The list was cleared before this removal and later holds only C entries, so taking a
    // shareable out of the group makes no RemoveContext call on it.
    ASSERT_TRUE(group_.RemoveShareable(first));
    auto third = std::make_shared<RecordingShareable>(calls_, "C");
    ASSERT_TRUE(group_.AddShareable(third));
    EXPECT_EQ(calls_, (std::vector<std::string>{"C+1", "C+3"}));
    ASSERT_TRUE(group_.RemoveContext(Context(1)));
    ASSERT_TRUE(group_.RemoveContext(Context(3)));
}

TEST_F(VulkanContextGroupTest, RefusalsLogAndChangeNothing) {
    auto shareable = std::make_shared<RecordingShareable>(calls_, "A");
    ASSERT_TRUE(group_.AddContext(Context(1)));
    ASSERT_TRUE(group_.AddShareable(shareable));
    // Drops the A+1 entry of the setup, so that the emptiness check below speaks only for the
    // refused calls.
    calls_.clear();
    qvtest::LogCapture log;
    EXPECT_FALSE(group_.AddContext(Context(1)));
    EXPECT_TRUE(log.Has(kLogLevelError, "Existing context found")) << log.Dump();
    EXPECT_FALSE(group_.AddShareable(shareable));
    EXPECT_TRUE(log.Has(kLogLevelError, "Existing shareable found")) << log.Dump();
    EXPECT_TRUE(calls_.empty());

    // Context 2 exists but never joined this group. Removing it and making it current are refused
    // with the same message, hence the count of two below.
    EXPECT_FALSE(group_.RemoveContext(Context(2)));
    EXPECT_FALSE(group_.MakeContextCurrent(Context(2)));
    EXPECT_EQ(log.Count(kLogLevelError, "Unable to find context"), 2) << log.Dump();
    EXPECT_FALSE(group_.RemoveShareable(std::make_shared<RecordingShareable>(calls_, "never added")));
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to find shareable")) << log.Dump();
    // No context was made current successfully, so the refused MakeContextCurrent must not have
    // left an entry behind.
    EXPECT_EQ(group_.GetCurrentContext(), nullptr);
    ASSERT_TRUE(group_.RemoveShareable(shareable));
    ASSERT_TRUE(group_.RemoveContext(Context(1)));
}

TEST_F(VulkanContextGroupTest, EachThreadSeesItsOwnCurrentContextUntilItLeaves) {
    ASSERT_TRUE(group_.AddContext(Context(1)));
    ASSERT_TRUE(group_.AddContext(Context(2)));
    ASSERT_TRUE(group_.MakeContextCurrent(Context(1)));
    std::shared_ptr<VulkanRenderDeviceContext> seenByOther;
    // The other thread picks context 2 while this one stays on context 1. The join puts its write
    // to seenByOther before the read below.
    std::thread other([&] {
        group_.MakeContextCurrent(Context(2));
        seenByOther = group_.GetCurrentContext();
    });
    other.join();
    EXPECT_EQ(seenByOther, Context(2));
    EXPECT_EQ(group_.GetCurrentContext(), Context(1));
    ASSERT_TRUE(group_.MakeContextCurrent(Context(2)));
    EXPECT_EQ(group_.GetCurrentContext(), Context(2));
    // Switches back so that the context removed next is the one current on this thread.
    ASSERT_TRUE(group_.MakeContextCurrent(Context(1)));

    // Leaving the group ends the context's entries on every thread.
    ASSERT_TRUE(group_.RemoveContext(Context(1)));
    // Context 2 is still a member and was current here before, yet it does not take over: the
    // thread is left with no current context.
    EXPECT_EQ(group_.GetCurrentContext(), nullptr);
    ASSERT_TRUE(group_.RemoveContext(Context(2)));
}

}  // namespace
