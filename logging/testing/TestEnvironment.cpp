#include "logging/testing/TestEnvironment.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "shared/utils/Paths.h"

namespace qvtest {

namespace {

// A new directory "<system temporary directory>/<prefix>XXXXXX"; empty when it cannot be made.
std::string MakeTempDirectory(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

pid_t g_homeOwner = 0;
const std::string* g_home = nullptr;  // never destroyed: the exit handler below still reads it

// What processes of one tag left on tmpfs: the runtime directory and the named objects that outlive their holders (a
// process-wide registry's mutex, a killed peer's objects).
void RemoveRuntimeObjectsOfTag(const std::string& tag) {
    std::error_code ignored;
    std::filesystem::remove_all("/dev/shm/" + tag, ignored);
    const std::string objectPrefix = tag + ".";
    if (DIR* directory = opendir("/dev/shm")) {
        while (const dirent* entry = readdir(directory)) {
            if (std::strncmp(entry->d_name, objectPrefix.c_str(), objectPrefix.size()) == 0)
                shm_unlink(("/" + std::string(entry->d_name)).c_str());
        }
        closedir(directory);
    }
}

constexpr const char* kPrivateHomePrefix = "qvtest-home-";
// The private HOME's record of the test program that made it: "<pid> <start time>".
constexpr const char* kOwnerFile = "qvtest-owner";

// The start time of a running process (field 22 of /proc/<pid>/stat, in clock ticks since boot); empty when there is
// no such process.
std::string ProcessStartTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos)
        return {};
    std::istringstream fields(line.substr(nameEnd + 1));
    std::string field;
    for (int number = 3; number <= 22; ++number) {
        if (!(fields >> field))
            return {};
    }
    return field;
}

// Names this process in the private HOME, written whole under another name first so that no reader sees a part.
void RecordOwner(const std::string& home) {
    const std::string owner = home + "/" + kOwnerFile;
    if (FILE* file = std::fopen((owner + ".new").c_str(), "w")) {
        std::fprintf(file, "%d %s\n", static_cast<int>(getpid()), ProcessStartTime(getpid()).c_str());
        std::fclose(file);
        std::rename((owner + ".new").c_str(), owner.c_str());
    }
}

// Only the process that made the directory removes it: a forked child that exits must leave it to its parent.
void RemovePrivateHomeAtExit() {
    if (g_home == nullptr || getpid() != g_homeOwner)
        return;
    RemoveRuntimeObjectsOfTag(GetUserObjectTag());
    std::error_code ignored;
    std::filesystem::remove_all(*g_home, ignored);
}

}  // namespace

void RemoveRuntimeObjectsOfHome(const std::string& home) {
    RemoveRuntimeObjectsOfTag(GetUserObjectTagOfHome(home));
}

void RemoveWhatEndedTestProgramsLeft() {
    const std::string temporary = std::filesystem::temp_directory_path().string();
    DIR* directory = opendir(temporary.c_str());
    if (directory == nullptr)
        return;
    std::vector<std::string> homes;
    while (const dirent* entry = readdir(directory)) {
        if (std::strncmp(entry->d_name, kPrivateHomePrefix, std::strlen(kPrivateHomePrefix)) == 0)
            homes.push_back(temporary + "/" + entry->d_name);
    }
    closedir(directory);
    for (const std::string& home : homes) {
        std::ifstream owner(home + "/" + kOwnerFile);
        int pid = 0;
        std::string startTime;
        // Without a whole record (a HOME being made, another user's) nothing says that its program ended.
        if (!(owner >> pid >> startTime) || pid <= 0 || ProcessStartTime(pid) == startTime)
            continue;
        RemoveRuntimeObjectsOfHome(home);
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
}

namespace {

const std::string* MakePrivateHome() {
    RemoveWhatEndedTestProgramsLeft();
    const std::string path = MakeTempDirectory(kPrivateHomePrefix);
    if (path.empty()) {
        fprintf(stderr, "cannot make a private HOME for the tests\n");
        abort();
    }
    RecordOwner(path);
    setenv("HOME", path.c_str(), 1);
    for (const char* name : kClearedVariables)
        unsetenv(name);
    // Sound: an ALSA configuration whose only device cannot be opened, so that audio output finds no device.
    const std::string alsaConfig = path + "/" + kNoSoundDeviceAlsaConfigFile;
    if (FILE* file = std::fopen(alsaConfig.c_str(), "w")) {
        std::fputs(kNoSoundDeviceAlsaConfig, file);
        std::fclose(file);
    }
    setenv("ALSA_CONFIG_PATH", alsaConfig.c_str(), 1);
    g_home = new std::string(path);
    g_homeOwner = getpid();
    std::atexit(RemovePrivateHomeAtExit);
    return g_home;
}

}  // namespace

const std::string& PrivateHome() {
    static const std::string* home = MakePrivateHome();
    return *home;
}

TempDir::TempDir() {
    path_ = MakeTempDirectory("qvtest.");
    if (path_.empty())
        abort();
    path_ += "/";
}

TempDir::~TempDir() {
    std::ostringstream ignored;
    RemoveDirectoryRecursive(path_, ignored);
    // A child process given this directory as its HOME left its objects under another tag than this process's.
    RemoveRuntimeObjectsOfHome(path_);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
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
    if (!saved_.empty() && chdir(saved_.c_str()) != 0)
        ADD_FAILURE() << "chdir back";
}

}  // namespace qvtest
