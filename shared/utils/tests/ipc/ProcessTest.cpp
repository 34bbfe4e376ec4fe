/*
 * Runs a helper program through ProcessFactory and Process and checks captured output, exit and
 * signal results, waiting, killing, reaping, environment, working directory, input and lookup by
 * name. A helper call is a list of steps, such as out, sleep and exit, that the child carries out
 * in turn, so a test scripts the child's behaviour and timing. Run gives the final result in one
 * call; Spawn gives a Process on which Wait and Kill are called, and the result stays stored
 * there. The /proc helpers look at children independently of the class under test.
 */
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "logging/testing/Wait.h"
#include "shared/utils/PathUtils.h"
#include "shared/utils/Process.h"
#include "shared/utils/tests/ipc/IpcTestSupport.h"

extern char** environ;

namespace {

using qvtest::ChildHelperProgram;
using qvtest::IpcTest;
using qvtest::LogCapture;
using qvtest::NowMs;

using ProcessTest = IpcTest;

// The program path goes before the steps: Helper({"exit", "3"}) starts the helper with the two
// arguments exit and 3.
ProcessFactory Helper(std::vector<std::string> steps) {
    steps.insert(steps.begin(), ChildHelperProgram());
    return ProcessFactory(steps);
}

// Whether the process is gone entirely (not even a zombie waiting to be reaped).
bool IsGone(int pid) {
    struct stat st;
    return stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
}

// Gone, or ended and waiting for its parent (here: whoever adopted it) to collect it.
bool HasEnded(int pid) {
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(statFile, stat)) {
        return true;
    }
    // The line reads "pid (name) state ...", and the name may itself hold spaces and parentheses.
    // In "42 (a) b) Z 1" the last ')' is followed by a space and then the state Z, a zombie.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

int64_t CpuTimeMs() {
    timespec used;
    // Covers all threads of this process, so reader threads count, but child processes do not.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return static_cast<int64_t>(used.tv_sec) * 1000 + used.tv_nsec / 1000000;
}

TEST(ProcessCommandLineTest, ArgumentsWithSpecialCharactersAreQuotedForTheLog) {
    // The empty argument leaves only two spaces in a row, and quotes or backslashes alone cause no
    // quoting, so the text is for reading and cannot be split back into the arguments.
    EXPECT_EQ(ProcessFactory::JoinCommandLine({"tool", "a b", "x|y", "", "plain"}), "tool \"a b\" \"x|y\"  plain");
    EXPECT_EQ(ProcessFactory::JoinCommandLine({"say", "\"quoted\"", "back\\slash"}), "say \"quoted\" back\\slash");
    for (const char* special : {"\t", "\r", "\n", "<", ">", "^"}) {
        EXPECT_EQ(ProcessFactory::JoinCommandLine({std::string("a") + special}), std::string("\"a") + special + "\"");
    }
}

TEST_F(ProcessTest, RunCapturesBothStreamsExactlyAndTheExitCode) {
    const ProcessResult result =
        Helper({"out", "to stdout", "err", "to stderr", "outraw", "no line end", "exit", "3"}).CaptureOutput().Run();
    EXPECT_EQ(result.status, ProcessStatus::Exited);
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(result.stdoutText, "to stdout\nno line end");
    EXPECT_EQ(result.stderrText, "to stderr\n");
    EXPECT_GT(result.pid, 0);

    // 3000000 bytes are far more than a pipe holds by default, so the child reaches its err step
    // only if stdout is drained while it runs.
    const ProcessResult large = Helper({"flood", "3000000", "err", "after"}).CaptureOutput().Run();
    EXPECT_EQ(large.status, ProcessStatus::Exited);
    EXPECT_EQ(large.code, 0);
    ASSERT_EQ(large.stdoutText.size(), 3000000u);
    EXPECT_EQ(large.stdoutText.substr(0, 28), "abcdefghijklmnopqrstuvwxyzab");
    EXPECT_EQ(large.stderrText, "after\n");

    // Arguments reach the child as they are: no shell sees them.
    const ProcessResult literal = Helper({"out", "$HOME; echo `id` | cat > x"}).CaptureOutput().Run();
    EXPECT_EQ(literal.stdoutText, "$HOME; echo `id` | cat > x\n");
}

TEST_F(ProcessTest, StatusForExitCrashAndKill) {
    struct Case {
        std::vector<std::string> steps;
        ProcessStatus status;
        int code;
    };
    // Only the low eight bits of an exit status survive, hence 255 for -1. After a signal death
    // the code is the signal number.
    const Case cases[] = {
        {{"exit", "0"}, ProcessStatus::Exited, 0},
        {{"exit", "-1"}, ProcessStatus::Exited, 255},
        {{"crash", "segv"}, ProcessStatus::Crashed, SIGSEGV},
        {{"crash", "abort"}, ProcessStatus::Crashed, SIGABRT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps[0] + " " + c.steps[1]);
        const ProcessResult result = Helper(c.steps).CaptureOutput().Run();
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.code, c.code);
    }

    Process sleeper = Helper({"sleep", "30000"}).CaptureOutput().Spawn();
    EXPECT_TRUE(sleeper.IsRunning());
    const int64_t start = NowMs();
    const ProcessResult killed = sleeper.Kill();
    EXPECT_LT(NowMs() - start, 15000) << "Kill waited for the 30 s sleeper";
    // Kill on the object itself reports Exited with -1; a SIGKILL from elsewhere shows as Crashed,
    // as the test of KillAll expects.
    EXPECT_EQ(killed.status, ProcessStatus::Exited);
    EXPECT_EQ(killed.code, -1);
    EXPECT_FALSE(sleeper.IsRunning());
    EXPECT_EQ(sleeper.GetHandle(), -1);
    EXPECT_EQ(sleeper.Kill().code, -1) << "the stored result";
}

TEST_F(ProcessTest, IsAliveTellsARunningProcessFromAnEndedOrImpossibleOne) {
    EXPECT_TRUE(Process::IsAlive(getpid()));
    EXPECT_TRUE(Process::IsAlive(1));  // another user's process counts too
    // For kill(), 0 and negative numbers mean process groups, and 1 << 40 cut to 32 bits is 0, so
    // a bare signal probe could call these alive.
    for (int64_t impossible : {int64_t{0}, int64_t{-5}, int64_t{1} << 40}) {
        EXPECT_FALSE(Process::IsAlive(impossible)) << impossible;
    }
    // Ended but not reaped yet (a zombie) is no longer alive.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit skips the exit handlers and destructors copied from the test process.
        _exit(0);
    }
    EXPECT_TRUE(qvtest::WaitFor([&] { return !Process::IsAlive(child); }));
    int status = 0;
    // The child comes from a plain fork, so the test itself must collect it.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(Process::IsAlive(child));
}

TEST_F(ProcessTest, WaitReportsRunningThenTheStoredFinalResult) {
    Process child = Helper({"out", "begin", "sleep", "300", "out", "end", "exit", "4"}).CaptureOutput().Spawn();
    // Waiting 0 ms only asks for the state; captured text is handed over with the final result.
    const ProcessResult early = child.Wait(0);
    EXPECT_EQ(early.status, ProcessStatus::Running);
    EXPECT_EQ(early.code, 0);
    EXPECT_EQ(early.stdoutText, "");
    // A time-out above 32 bits must not be cut to 5 ms.
    const ProcessResult final = child.Wait((1ull << 32) + 5);
    EXPECT_EQ(final.status, ProcessStatus::Exited);
    EXPECT_EQ(final.code, 4);
    EXPECT_EQ(final.stdoutText, "begin\nend\n");
    const ProcessResult again = child.Wait(0);
    EXPECT_EQ(again.status, ProcessStatus::Exited);
    EXPECT_EQ(again.stdoutText, "begin\nend\n");
}

TEST_F(ProcessTest, AGrandchildHoldingThePipeDoesNotHoldRun) {
    const int64_t start = NowMs();
    // The grandchild inherits the stdout pipe and keeps it open for 20 s, so Run has to finish on
    // the child's exit and not on the end of the pipe.
    const ProcessResult result = Helper({"grandchild", "20000", "out", "child done"}).CaptureOutput().Run();
    EXPECT_LT(NowMs() - start, 10000) << "Run waited for the grandchild's 20 s";
    EXPECT_EQ(result.status, ProcessStatus::Exited);
    ASSERT_EQ(result.stdoutText.rfind("grandchild ", 0), 0u) << result.stdoutText;
    EXPECT_NE(result.stdoutText.find("\nchild done\n"), std::string::npos);
    // "grandchild " is 11 characters long; the pid follows it.
    const int grandchild = std::atoi(result.stdoutText.c_str() + 11);
    ASSERT_GT(grandchild, 0);
    ASSERT_FALSE(IsGone(grandchild));

    // Not a child of ours: it can be killed, but its exit status cannot be read.
    Process other(grandchild);
    EXPECT_TRUE(other.IsRunning());
    const ProcessResult killed = other.Kill();
    EXPECT_EQ(killed.status, ProcessStatus::Error);
    EXPECT_EQ(killed.code, Process::kUnreadableStatus);
    // HasEnded and not IsGone: when the adopter collects the zombie is not under the test's
    // control.
    EXPECT_TRUE(HasEnded(grandchild));
}

TEST_F(ProcessTest, ReadersUseNoProcessorTimeWhileTheChildSleeps) {
    const int64_t before = CpuTimeMs();
    const ProcessResult result = Helper({"sleep", "1000", "out", "awake"}).CaptureOutput().Run();
    const int64_t used = CpuTimeMs() - before;
    EXPECT_EQ(result.stdoutText, "awake\n");
    // One spinning reader would use about the full second; 200 ms leaves room for starting the
    // child.
    EXPECT_LT(used, 200) << "the readers must block, not spin";
}

TEST_F(ProcessTest, ADestroyedProcessLeavesNoZombie) {
    // One child has ended before its object goes (collected by the destructor itself), the other runs until the
    // test lets it end (collected once it ends): neither outcome may depend on how fast the children run.
    const std::string release = home.Path() + "/release";
    // The pids are kept outside the block because they are checked after both objects are gone.
    int running = 0;
    int ended = 0;
    {
        Process longer = Helper({"waitfile", release}).Spawn();
        Process shorter = Helper({"exit", "0"}).CaptureOutput().Spawn();
        running = longer.GetPid();
        ended = shorter.GetPid();
        // HasEnded sees the zombie without collecting it, so the destructor is sure to find an
        // ended child.
        ASSERT_TRUE(qvtest::WaitFor([&] { return HasEnded(ended); }));
    }
    EXPECT_TRUE(IsGone(ended)) << "the destructor collects a child that has ended";
    EXPECT_FALSE(IsGone(running)) << "destroying the object does not end the child";
    std::ofstream(release).put('\n');
    EXPECT_TRUE(qvtest::WaitFor([&] { return IsGone(running); })) << "the child is collected once it ends";
}

TEST_F(ProcessTest, EnvironmentIsInheritedAndExtraEntriesReplaceInheritedOnes) {
    setenv("QV_PROCESS_TEST_SHARED", "parent", 1);
    unsetenv("QV_PROCESS_TEST_EXTRA");
    std::string parent;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        parent += std::string(*entry) + "\n";
    }
    EXPECT_EQ(Helper({"envall"}).CaptureOutput().Run().stdoutText, parent);

    ProcessFactory factory = Helper({"env", "QV_PROCESS_TEST_SHARED", "env", "QV_PROCESS_TEST_EXTRA"});
    factory.CaptureOutput().AddEnvironment({"QV_PROCESS_TEST_EXTRA=1", "QV_PROCESS_TEST_SHARED=child"});
    // The lines follow the order of the env steps, not of the added entries.
    EXPECT_EQ(factory.Run().stdoutText, "child\n1\n");
    const std::vector<std::string> block = factory.BuildEnvironment();
    ASSERT_GE(block.size(), 2u);
    // Added entries come last in the order given, and the inherited entry of the same name is left
    // out.
    EXPECT_EQ(block[block.size() - 2], "QV_PROCESS_TEST_EXTRA=1");
    EXPECT_EQ(block.back(), "QV_PROCESS_TEST_SHARED=child");
    EXPECT_EQ(std::count(block.begin(), block.end(), "QV_PROCESS_TEST_SHARED=parent"), 0);
    unsetenv("QV_PROCESS_TEST_SHARED");
}

TEST_F(ProcessTest, WorkingDirectoryAndInputPipe) {
    EXPECT_EQ(Helper({"pwd"}).CaptureOutput().SetWorkingDirectory(home.Path()).Run().stdoutText, home.Path() + "\n");
    std::string helperDirectory = GetDirectory(ChildHelperProgram());
    // Takes off the trailing '/', which the child's pwd output does not have.
    helperDirectory.pop_back();
    EXPECT_EQ(Helper({"pwd"}).CaptureOutput().RunInExecutableDirectory().Run().stdoutText,
              std::filesystem::canonical(helperDirectory).string() + "\n");

    Process cat = Helper({"cat", "out", "input ended"}).CaptureOutput().PipeInput().Spawn();
    FILE* input = cat.GetInputFileDescriptor();
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(cat.GetInputFileDescriptor(), nullptr) << "handed out once";
    std::fputs("line one\nline two\n", input);
    // The caller owns the stream: without this close cat would never see the end of its input and
    // the endless wait below would hang.
    std::fclose(input);
    const ProcessResult result = cat.Wait(Process::kWaitForever);
    EXPECT_EQ(result.stdoutText, "line one\nline two\ninput ended\n");
    EXPECT_EQ(Helper({"exit", "0"}).Spawn().GetInputFileDescriptor(), nullptr);
}

TEST_F(ProcessTest, StartFailuresThrowWithTheSystemText) {
    // A missing path, a name not found on PATH and an empty name must all fail in Spawn itself,
    // not as an exit code of a started child.
    for (const std::string& program :
         {home.Path() + "/missing-program", std::string("qv-no-such-program-on-the-path"), std::string()}) {
        SCOPED_TRACE(program);
        try {
            ProcessFactory({program}).CaptureOutput().Spawn();
            ADD_FAILURE() << "no exception";
        } catch (const ProcessException& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Failed to execute: ", 0), 0u) << e.what();
        }
    }
    // The file exists but has no execute permission.
    const std::string notExecutable = home.Path() + "/plain.txt";
    std::ofstream(notExecutable) << "text";
    EXPECT_THROW(ProcessFactory({notExecutable}).Run(), ProcessException);
}

TEST_F(ProcessTest, FindAndKillRunningProcessesByName) {
    // A copy of the helper under a name no other test uses, so that KillAll touches only our children.
    const std::string name = "qvfind" + std::to_string(getpid());
    const std::string copy = home.Path() + "/" + name;
    std::filesystem::copy_file(ChildHelperProgram(), copy, std::filesystem::copy_options::overwrite_existing);
    Process first = ProcessFactory({copy, "sleep", "30000"}).Spawn();
    Process second = ProcessFactory({copy, "sleep", "30000"}).Spawn();

    std::vector<int32_t> found = Process::FindRunningProcesses(name.c_str());
    std::sort(found.begin(), found.end());
    std::vector<int32_t> expected = {first.GetPid(), second.GetPid()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    std::string upper = name;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Only the last path part counts, after '\' or '/', and neither letter case nor an .exe ending
    // matters; .txt remains part of the name.
    EXPECT_EQ(Process::FindRunningProcesses(("C:\\tools\\" + upper + ".EXE").c_str()).size(), 2u);
    EXPECT_EQ(Process::FindRunningProcesses(("/elsewhere/" + name).c_str()).size(), 2u);
    EXPECT_TRUE(Process::IsRunning(name.c_str()));
    EXPECT_FALSE(Process::IsRunning((name + ".txt").c_str()));
    const std::vector<int32_t> everyone = Process::FindRunningProcesses(nullptr);
    EXPECT_NE(std::find(everyone.begin(), everyone.end(), static_cast<int32_t>(getpid())), everyone.end());

    EXPECT_TRUE(Process::KillAll(name.c_str()));
    const ProcessResult result = first.Wait(5000);
    EXPECT_EQ(result.status, ProcessStatus::Crashed) << "killed by another object's kill: a signal death";
    EXPECT_EQ(result.code, SIGKILL);
    // Both children are collected before the last checks, so no zombie of that name is left for
    // them to find.
    EXPECT_NE(second.Wait(5000).status, ProcessStatus::Running);
    EXPECT_FALSE(Process::IsRunning(name.c_str()));
    EXPECT_FALSE(Process::KillAll(name.c_str()));
}

TEST_F(ProcessTest, SpawnLogsEnvironmentNamesButNotTheirValues) {
    LogCapture log(kLogLevelVerbose);
    // RunInConsole and RunDetached exclude each other; the pair is set here to get the message
    // checked at the end.
    Helper({"exit", "0"}).AddEnvironment({"QV_SECRET_TOKEN=hunter2"}).RunInConsole().RunDetached().Run();
    bool sawSpawn = false;
    for (const std::string& message : log.Messages()) {
        EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
        if (message.rfind("Spawning process: > QV_SECRET_TOKEN " + ChildHelperProgram() + " exit 0", 0) == 0) {
            sawSpawn = true;
        }
    }
    EXPECT_TRUE(sawSpawn);
    EXPECT_EQ(log.CountMentions("Failed to combine RunInConsole() with RunDetached(); ignoring RunDetached()"), 1);
    EXPECT_EQ(log.CountMentions("The result of finalizing pid "), 1);
}

}  // namespace
