/*
 * Implements the log capture by swapping the logger's filter for the object's lifetime, and points
 * HOME at a temporary directory for the whole test run.
 */
#include "shared/utils/protoutils/tests/TestSupport.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

LogCapture::LogCapture() {
    // The filter holds this, so the object must stay at its address. A null function name is
    // stored as an empty string.
    previous_ = Logger::Instance().SetFilter([this](const LogRecord& record) {
        records_.push_back({record.level, record.function != nullptr ? record.function : "", record.message});
        return false;
    });
}

LogCapture::~LogCapture() {
    // Nested captures must end in reverse order, or an older filter would be put back too late.
    Logger::Instance().SetFilter(previous_);
}

namespace {

// Nothing here writes to the per-user directory, but no test process may ever see the real one.
class PrivateHome : public ::testing::Environment {
public:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv_convert_test_XXXXXX").string();
        // mkdtemp fills in the X characters in place, so the path is known only afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
        setenv("HOME", home_.c_str(), 1);
        unsetenv("USERPROFILE");
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }

private:
    std::string home_;
};

[[maybe_unused]] ::testing::Environment* const privateHome = ::testing::AddGlobalTestEnvironment(new PrivateHome);

}  // namespace
