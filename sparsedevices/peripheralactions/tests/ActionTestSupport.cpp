/*
 * Supports tests with a capture of log records and a throwaway home directory. The capture
 * installs itself as the logger's filter, copies each record into a list under a mutex, and puts
 * the earlier filter and level back when destroyed. The home directory is made on first use and
 * removed at process exit.
 */
#include "sparsedevices/peripheralactions/tests/ActionTestSupport.h"

#include <filesystem>
#include <stdlib.h>

#include <gtest/gtest.h>

// Captures nest, but must end in reverse order of creation, because each restores the filter and
// level it found.
ActionLogCapture::ActionLogCapture(int level) {
    previousLevel_ = Logger::Instance().SetLevel(level);
    previousFilter_ = Logger::Instance().SetFilter([this](const LogRecord& record) {
        // Records may come from other threads while a test reads the list, so each access takes
        // the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        // A std::string must not be built from a null pointer, hence the empty name.
        entries_.push_back(Entry{record.level, record.function != nullptr ? record.function : "", record.message});
        return false;
    });
}

ActionLogCapture::~ActionLogCapture() {
    // The filter holds this object's address, so it must be gone before the members are destroyed.
    Logger::Instance().SetFilter(previousFilter_);
    Logger::Instance().SetLevel(previousLevel_);
}

std::vector<ActionLogCapture::Entry> ActionLogCapture::Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

int ActionLogCapture::Count(int level, const std::string& message) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const Entry& entry : entries_) {
        count += entry.level == level && entry.message == message ? 1 : 0;
    }
    return count;
}

int ActionLogCapture::Count(const std::string& message) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const Entry& entry : entries_) {
        count += entry.message == message ? 1 : 0;
    }
    return count;
}

bool ActionLogCapture::Has(int level, const std::string& function, const std::string& message) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& entry : entries_) {
        if (entry.level == level && entry.function == function && entry.message == message) {
            return true;
        }
    }
    return false;
}

std::string ActionLogCapture::Dump() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const Entry& entry : entries_) {
        text += std::to_string(entry.level) + " [" + entry.function + "] " + entry.message + "\n";
    }
    return text;
}

void ActionLogCapture::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

namespace {

struct PrivateHome {
    PrivateHome() {
        // A writable array, not a literal: mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/qv-action-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) {
            ADD_FAILURE() << "cannot make a private HOME";
            // The path stays empty, which tells the destructor that there is nothing to remove.
            return;
        }
        path = made;
        setenv("HOME", path.c_str(), 1);
        unsetenv("USERPROFILE");
        unsetenv("QV_DOV_ADDRESS");
        unsetenv("QV_DOV_NAME");
    }
    ~PrivateHome() {
        if (!path.empty()) {
            // The error_code overload reports failure without throwing, as a destructor must not
            // throw.
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    }
    std::string path;
};

}  // namespace

const std::string& ActionTestHome() {
    static PrivateHome home;
    return home.path;
}
