// The private test environment: a test program killed before its end (a ctest time-out) leaves its private HOME and
// its runtime directory and named objects on tmpfs; the next test program to start removes them once the process
// that made them is gone, and leaves those of running test programs alone.
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "logging/testing/TestEnvironment.h"
#include "logging/testing/TestFiles.h"
#include "shared/utils/Paths.h"
#include "shared/utils/Process.h"

namespace {

// A private HOME as a test program makes it, naming its owner "<pid> <start time>", with a runtime directory holding
// a file and a named object of its tag beside it.
struct LeftHome {
    explicit LeftHome(const std::string& owner) {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvtest-home-XXXXXX").string();
        home = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
        qvtest::WriteFile(home + "/qvtest-owner", owner + "\n");
        const std::string tag = GetUserObjectTagOfHome(home);
        runtimeDirectory = "/dev/shm/" + tag;
        namedObject = "/dev/shm/" + tag + ".m.QVCVRegistry.mutex";
        mkdir(runtimeDirectory.c_str(), 0700);
        qvtest::WriteFile(runtimeDirectory + "/QVCVRegistry.memory_4096", "registry");
        qvtest::WriteFile(namedObject, "mutex");
    }
    ~LeftHome() {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
        qvtest::RemoveRuntimeObjectsOfHome(home);
    }
    bool Exists() const {
        return std::filesystem::exists(home) || std::filesystem::exists(runtimeDirectory) ||
               std::filesystem::exists(namedObject);
    }

    std::string home;
    std::string runtimeDirectory;
    std::string namedObject;
};

// The start time field of /proc/<pid>/stat.
std::string StartTimeOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string field;
    for (int number = 3; number <= 22; ++number)
        fields >> field;
    return field;
}

}  // namespace

TEST(TestEnvironment, AStartingTestProgramRemovesWhatEndedTestProgramsLeft) {
    // The leftovers go into a temporary directory of this test alone: test programs that other work starts
    // meanwhile clean the system's one and must not take them before the program started below looks.
    const qvtest::TempDir temporary;
    const std::string temporaryPath = temporary.Path().substr(0, temporary.Path().size() - 1);  // no final '/'
    const qvtest::ScopedEnv temporaryDirectory("TMPDIR", temporaryPath);

    // A process that ran and ended, and its start time while it ran.
    const pid_t ended = fork();
    if (ended == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(ended, 0);
    const std::string endedStart = StartTimeOf(ended);
    kill(ended, SIGKILL);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    ASSERT_FALSE(endedStart.empty());

    const std::string self = std::to_string(getpid());
    const LeftHome ofAnEndedProgram(std::to_string(ended) + " " + endedStart);
    const LeftHome ofAReusedPid(self + " 1");  // this pid, but a process that started at another time
    const LeftHome ofARunningProgram(self + " " + StartTimeOf(getpid()));
    const LeftHome withoutOwner("");
    ASSERT_TRUE(ofAnEndedProgram.Exists() && ofAReusedPid.Exists());
    ASSERT_EQ(ofAnEndedProgram.home.rfind(temporaryPath + "/qvtest-home-", 0), 0u) << ofAnEndedProgram.home;

    // Another test program starts (this one, listing its tests).
    const ProcessResult run =
        ProcessFactory({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_list_tests"})
            .CaptureOutput()
            .Run();
    ASSERT_EQ(run.code, 0);

    EXPECT_FALSE(ofAnEndedProgram.Exists());
    EXPECT_FALSE(ofAReusedPid.Exists());
    EXPECT_TRUE(std::filesystem::exists(ofARunningProgram.home));
    EXPECT_TRUE(std::filesystem::exists(ofARunningProgram.runtimeDirectory));
    EXPECT_TRUE(std::filesystem::exists(ofARunningProgram.namedObject));
    EXPECT_TRUE(std::filesystem::exists(withoutOwner.home)) << "nothing says that its program ended";
    EXPECT_TRUE(std::filesystem::exists(withoutOwner.runtimeDirectory));
}
