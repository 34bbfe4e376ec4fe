/*
 * Stores what the code under test logs and gives the test program a private home directory. The
 * constructor installs a filter on the process-wide Logger that appends each record to a list; the
 * query methods read that list under the same mutex, and the destructor restores the old filter
 * and level. Separately, a gtest environment sets HOME before the tests run and deletes the
 * directory afterwards.
 */
#include "shared/virtualdevicedatatypes/tests/TestLogCapture.h"

#include <filesystem>
#include <stdlib.h>
#include <string>

#include <gtest/gtest.h>

TestLogCapture::TestLogCapture(int level) {
    previousLevel_ = Logger::Instance().SetLevel(level);
    // The filter keeps a pointer to this object, so captures that overlap must end in reverse
    // order of creation.
    previousFilter_ = Logger::Instance().SetFilter([this](const LogRecord& record) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(Entry{record.level, record.raw, record.message});
        return false;
    });
}

TestLogCapture::~TestLogCapture() {
    Logger::Instance().SetFilter(previousFilter_);
    Logger::Instance().SetLevel(previousLevel_);
}

std::vector<TestLogCapture::Entry> TestLogCapture::Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

int TestLogCapture::Count(int level, const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const Entry& entry : entries_) {
        count += entry.level == level && entry.message == text ? 1 : 0;
    }
    return count;
}

bool TestLogCapture::Mentions(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& entry : entries_) {
        if (entry.message.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

int TestLogCapture::CountAtMost(int level) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const Entry& entry : entries_) {
        // Lower numbers are more severe.
        count += entry.level <= level ? 1 : 0;
    }
    return count;
}

void TestLogCapture::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

std::string TestLogCapture::Dump() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const Entry& entry : entries_) {
        text += std::to_string(entry.level) + (entry.raw ? " raw: " : ": ") + entry.message + "\n";
    }
    return text;
}

namespace {

// Every test program gets a private home directory, so nothing reaches the real per-user directory.
class PrivateHomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/qv-devicetypes-test-XXXXXX";
        const char* dir = mkdtemp(pattern);
        ASSERT_NE(dir, nullptr);
        home_ = dir;
        setenv("HOME", home_.c_str(), 1);
        unsetenv("USERPROFILE");
        // Removed so that a value from the developer's shell cannot change how paths resolve.
        unsetenv("QVSDK");
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }

private:
    std::string home_;
};

// Runs during static initialization, before the tests start; gtest takes ownership of the
// environment object.
const auto* const kPrivateHome = ::testing::AddGlobalTestEnvironment(new PrivateHomeEnvironment);

}  // namespace
