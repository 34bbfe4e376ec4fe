// Several processes append to one log file (and rotate it) at the same time.
#include <map>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "logging/testing/TestEnvironment.h"
#include "logging/testing/TestFiles.h"
#include "shared/utils/OsUtils.h"
#include "shared/utils/StringUtils.h"

// POSIX leaves this declaration to the program. It hands the test's environment on to the writers.
extern char** environ;

namespace {

// Returns without waiting, so that two writers can overlap. The argument strings need to live only
// until posix_spawn returns, since the child has its own copy.
pid_t StartWriter(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string program = QV_LOG_WRITER_PATH;
    argv.push_back(program.data());
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

// A writer ended by a signal gives -1, so comparing with 0 catches crashes as well as error codes.
int WaitForExit(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Checks that every line of both writers is present exactly once and whole in the given files.
void ExpectAllLinesOnceAndWhole(const qvtest::TempDir& dir, const std::string& base, int linesPerWriter) {
    // Must match the entire line, so a cut line or two run together fail. Group 1 is the writer,
    // group 2 the line number.
    static const std::regex kLine(
        "[0-9]{6}\\.[0-9]{3} <qv_log_writer~[0-9]+> I \\[log_writer_main\\.cpp:[0-9]+\\] writer ([AB]) line ([0-9]+)");
    static const std::regex kHeader("\\*\\*\\* qv_log_writer pid [0-9]+ started logging at .+");
    std::map<std::string, std::vector<int>> seen{{"A", std::vector<int>(linesPerWriter)},
                                                 {"B", std::vector<int>(linesPerWriter)}};
    int headers = 0;
    for (const auto& name : ListDirectory(dir.Path())) {
        // The prefix takes in the log and its rotated backups, so a line may be in any of them.
        if (name.rfind(base, 0) != 0)
            continue;
        for (const auto& line : SplitLines(qvtest::ReadFile(dir.Path() + name), false)) {
            std::smatch match;
            if (std::regex_match(line, match, kLine)) {
                int index = std::stoi(match[2]);
                // Guards the index into the counters: numbers run from 0 to linesPerWriter - 1.
                ASSERT_LT(index, linesPerWriter);
                ++seen[match[1]][index];
            } else if (std::regex_match(line, kHeader)) {
                ++headers;
            } else {
                ADD_FAILURE() << "torn or foreign line in " << name << ": " << line;
                return;
            }
        }
    }
    // At least one header from each writer's start; the exact number is left open.
    EXPECT_GE(headers, 2);
    for (const auto& [writer, counts] : seen) {
        for (int i = 0; i < linesPerWriter; ++i) {
            if (counts[i] != 1) {
                ADD_FAILURE() << "writer " << writer << " line " << i << " seen " << counts[i] << " times";
                return;
            }
        }
    }
}

}  // namespace

TEST(MultiProcessLog, TwoWritersLoseAndTearNothing) {
    qvtest::TempDir dir;
    const int kLines = 10000;
    std::string path = dir.Path() + "shared.log";
    // Both writers start before either is waited for; otherwise they would not compete for the
    // file.
    pid_t a = StartWriter({path, std::to_string(kLines), "A"});
    pid_t b = StartWriter({path, std::to_string(kLines), "B"});
    EXPECT_EQ(WaitForExit(a), 0);
    EXPECT_EQ(WaitForExit(b), 0);
    ExpectAllLinesOnceAndWhole(dir, "shared", kLines);
}

TEST(MultiProcessLog, TwoWritersRotatingTheSameLogLoseNothing) {
    qvtest::TempDir dir;
    const int kLines = 10000;
    std::string path = dir.Path() + "shared.log";
    // 262144 bytes. The 20000 lines take at least 70 bytes each, about 1.4 MB together, which
    // forces several rotations.
    std::string maxSize = std::to_string(256 * 1024);
    pid_t a = StartWriter({path, std::to_string(kLines), "A", maxSize});
    pid_t b = StartWriter({path, std::to_string(kLines), "B", maxSize});
    // Both must have ended before the directory is read, or lines still to be written would count
    // as lost.
    EXPECT_EQ(WaitForExit(a), 0);
    EXPECT_EQ(WaitForExit(b), 0);
    ExpectAllLinesOnceAndWhole(dir, "shared", kLines);
    int files = 0;
    for (const auto& name : ListDirectory(dir.Path()))
        files += name.rfind("shared", 0) == 0 ? 1 : 0;
    EXPECT_GE(files, 3);  // the log and at least two dated backups
}
