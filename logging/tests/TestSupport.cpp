/*
 * Sets up and undoes the process-wide state that tests touch: directories, environment variables,
 * the current directory and the process logger. The scoped classes save the old state in their
 * constructor and put it back in their destructor, so nested objects must end in reverse order.
 * Log records are copied under a mutex and read back as snapshots. A global test environment
 * applies the same temporary directory to HOME for the whole run.
 */
#include "logging/tests/TestSupport.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shared/utils/Paths.h"

namespace qvtest {

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; with TMPDIR=/var/tmp the pattern is /var/tmp/qvtest.XXXXXX.
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/qvtest.XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated array.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        abort();
    path_ = std::string(buffer.data()) + "/";
}

TempDir::~TempDir() {
    std::ostringstream ignored;
    RemoveDirectoryRecursive(path_, ignored);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before setenv or unsetenv can invalidate the pointer; saved_ stays disengaged for an
    // unset variable, which differs from an empty one.
    if (const char* old = getenv(name))
        saved_ = old;
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (saved_) {
        setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedCurrentDirectory::ScopedCurrentDirectory(const std::string& path) {
    char buffer[4096];
    if (getcwd(buffer, sizeof buffer) != nullptr)
        saved_ = buffer;
    if (chdir(path.c_str()) != 0)
        ADD_FAILURE() << "chdir " << path;
}

ScopedCurrentDirectory::~ScopedCurrentDirectory() {
    // An empty saved_ means getcwd failed, so there is nowhere to return to.
    if (!saved_.empty() && chdir(saved_.c_str()) != 0)
        ADD_FAILURE() << "chdir back";
}

void CapturingHandler::Log(const LogRecord& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Null function and file pointers become empty strings.
    records_.push_back({record.level, record.raw, record.isError, record.tag != nullptr,
                        record.function != nullptr ? record.function : "", record.file != nullptr ? record.file : "",
                        record.line, record.message});
}

std::vector<CapturingHandler::Captured> CapturingHandler::Records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

std::vector<std::string> CapturingHandler::Messages() const {
    std::vector<std::string> messages;
    // Records() locks and returns a copy; holding mutex_ here as well would deadlock.
    for (const auto& record : Records())
        messages.push_back(record.message);
    return messages;
}

bool CapturingHandler::Contains(const std::string& text) const {
    for (const auto& message : Messages()) {
        if (message.find(text) != std::string::npos)
            return true;
    }
    return false;
}

CapturedProcessLog::CapturedProcessLog() {
    Logger& logger = Logger::Instance();
    logger.Reset(false);
    handler_ = new CapturingHandler(&logger);
    logger.AddHandler(handler_);
}

CapturedProcessLog::~CapturedProcessLog() {
    Logger::Instance().Reset(true);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string ReadStream(FILE* stream) {
    // Pending writes must reach the file before reading from its start; the position is left at
    // the end.
    fflush(stream);
    rewind(stream);
    std::string text;
    char buffer[4096];
    size_t read;
    while ((read = fread(buffer, 1, sizeof buffer, stream)) > 0)
        text.append(buffer, read);
    return text;
}

// Every test program runs with HOME (and so the per-user directory) in a directory of its own.
class PrivateHomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        home_ = std::make_unique<TempDir>();
        setenv("HOME", home_->Path().c_str(), 1);
        unsetenv("USERPROFILE");
        unsetenv("QVLOG_COLOR");
        unsetenv("QV_DOV_DATA");
        unsetenv("DOV_TEST_DIR");
    }
    void TearDown() override { home_.reset(); }

private:
    std::unique_ptr<TempDir> home_;
};

// Registered during static initialization, before main runs the tests; GoogleTest owns and deletes
// the object.
const ::testing::Environment* const kPrivateHome = ::testing::AddGlobalTestEnvironment(new PrivateHomeEnvironment);

}  // namespace qvtest
