#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/testing/TestEnvironment.h"
#include "logging/testing/TestFiles.h"
#include "shared/utils/OsUtils.h"
#include "shared/utils/PathUtils.h"
#include "shared/utils/Paths.h"
#include "shared/utils/StringUtils.h"

using qvtest::ScopedEnv;
using qvtest::TempDir;

TEST(Paths, ExecutableLocation) {
    EXPECT_EQ(GetExecutableName(), "qv_utils_tests");
    EXPECT_EQ(GetExecutablePath(), GetExecutableDirectory() + "qv_utils_tests");
    EXPECT_TRUE(IsAbsolutePath(GetExecutablePath()));
    auto searchPaths = GetExecutableSearchPaths();
    ASSERT_FALSE(searchPaths.empty());
    EXPECT_EQ(searchPaths.front(), GetExecutableDirectory());
    for (const auto& dir : searchPaths)
        EXPECT_FALSE(dir.empty());
    EXPECT_THAT(GetSharedLibraryExtensions(), testing::ElementsAre(".so"));
}

TEST(Paths, DataDirectoryChoice) {
    {
        ScopedEnv data("QV_DOV_DATA", "/x/data");
        EXPECT_EQ(GetDovDataDirectory(), "/x/data/");
    }
    {
        ScopedEnv data("QV_DOV_DATA", "/x/data/");
        EXPECT_EQ(GetDovDataDirectory(), "/x/data/");
    }
    {
        ScopedEnv data("QV_DOV_DATA", "");
        EXPECT_EQ(GetDovDataDirectory(), "./");
    }
    ScopedEnv data("QV_DOV_DATA", std::nullopt);
    std::string beside = GetExecutableDirectory() + "data";
    std::string parent = GetExecutableDirectory() + "../data";
    if (IsDirectory(beside) || IsDirectory(parent))
        GTEST_SKIP() << "the build tree has a data directory";
    EXPECT_EQ(GetDovDataDirectory(), "data/");
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    EXPECT_EQ(GetDovDataDirectory(), parent + "/");
    ASSERT_EQ(mkdir(beside.c_str(), 0700), 0);
    EXPECT_EQ(GetDovDataDirectory(), beside + "/");  // beside the executable wins
    rmdir(beside.c_str());
    rmdir(parent.c_str());
}

TEST(Paths, PerUserDirectoryIsPrivateAndUnderHome) {
    std::string home = getenv("HOME");
    EXPECT_EQ(GetUserHomeDirectory(), EnsureTrailingSeparator(home));
    std::string user = GetUserDataDirectory();
    EXPECT_EQ(user, EnsureTrailingSeparator(home) + ".config/qvvds/");
    struct stat info {};
    ASSERT_EQ(stat(user.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    {
        ScopedEnv test("QV_DOV_TEST", std::nullopt);
        EXPECT_FALSE(IsDovTestRun());
        EXPECT_EQ(GetDovTestDirectory(), "test/");
    }
    ScopedEnv test("QV_DOV_TEST", "/t");
    EXPECT_TRUE(IsDovTestRun());
    EXPECT_EQ(GetDovTestDirectory(), "/t/");
}

// A child process given another HOME names its objects with that HOME's tag; a TempDir that served as such a HOME
// takes the runtime directory and the named objects of its tag with it, so that test runs leave nothing on tmpfs.
TEST(Paths, TagOfAnotherHomeAndWhatATempDirTakesWithIt) {
    EXPECT_EQ(GetUserObjectTagOfHome(getenv("HOME")), GetUserObjectTag());
    std::string runtimeDirectory;
    std::string objectName;
    {
        TempDir home;
        const std::string tag = GetUserObjectTagOfHome(home.Path());
        EXPECT_NE(tag, GetUserObjectTag());
        runtimeDirectory = "/dev/shm/" + tag;
        ASSERT_EQ(mkdir(runtimeDirectory.c_str(), 0700), 0);
        qvtest::WriteFile(runtimeDirectory + "/QVCVRegistry.memory_4096", "block");
        objectName = "/" + tag + ".m.QVCVRegistry.mutex";
        const int fd = shm_open(objectName.c_str(), O_CREAT | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    struct stat info {};
    EXPECT_NE(lstat(runtimeDirectory.c_str(), &info), 0);
    EXPECT_NE(lstat(("/dev/shm" + objectName).c_str(), &info), 0);
}

namespace {

struct ProbeRun {
    int exitCode = -1;
    std::vector<std::string> answers;  // one per call
    std::string errors;                // what the calls printed to standard error
};

// Runs the probe with only HOME in its environment, its output going to files in `scratch`.
ProbeRun RunUserDirProbe(const std::string& home, const std::string& createBetween, const std::string& scratch) {
    const std::string outPath = scratch + "probe.out";
    const std::string errPath = scratch + "probe.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = QV_USER_DIR_PROBE_PATH;
    std::vector<char*> argv{program.data()};
    std::string create = createBetween;
    if (!create.empty())
        argv.push_back(create.data());
    argv.push_back(nullptr);
    std::string homeEntry = "HOME=" + home;
    char* envp[] = {homeEntry.data(), nullptr};
    ProbeRun run;
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    if (spawned != 0)
        return run;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.answers = SplitLines(qvtest::ReadFile(outPath), false);
    run.errors = qvtest::ReadFile(errPath);
    return run;
}

std::string CreateFailure(const std::string& path, int error) {
    return "Failed to create directory '" + path + "' (" + FormatErrorCode(error) + ")";
}

// The probe's error output is that failure logged once per call that met it, each an error line of its own.
void ExpectFailureLines(const std::string& errors, const std::string& failure, size_t times) {
    const std::vector<std::string> lines = SplitLines(errors, false);
    EXPECT_EQ(lines.size(), times) << errors;
    for (const std::string& line : lines) {
        EXPECT_THAT(line, testing::StartsWith("E [Paths.cpp:")) << errors;
        EXPECT_THAT(line, testing::EndsWith("] " + failure)) << errors;
    }
    EXPECT_TRUE(errors.empty() || errors.back() == '\n') << errors;
}

}  // namespace

// Where a level of the per-user directory cannot be made, the lookup falls back to the level above, says so on
// standard error, and remembers nothing: a later call tries again.
TEST(Paths, PerUserDirectoryFallsBackWithoutCaching) {
    TempDir dir;
    const std::string scratch = dir.Path();

    // Nothing in the way: the directory is made private and the answer stays the same.
    {
        SCOPED_TRACE("fresh home");
        const std::string home = scratch + "fresh/";
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        ProbeRun run = RunUserDirProbe(home, "", scratch);
        EXPECT_EQ(run.exitCode, 0);
        const std::string user = home + ".config/qvvds/";
        EXPECT_THAT(run.answers, testing::ElementsAre(user, user, user));
        EXPECT_EQ(run.errors, "");
        struct stat info {};
        ASSERT_EQ(stat(user.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }

    // .config cannot be made (its parent is missing): the home itself, until the home appears.
    {
        SCOPED_TRACE("home missing");
        const std::string home = scratch + "missing/home/";
        ProbeRun run = RunUserDirProbe(home, home, scratch);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_THAT(run.answers, testing::ElementsAre(home, home + ".config/qvvds/", home + ".config/qvvds/"));
        ExpectFailureLines(run.errors, CreateFailure(home + ".config", ENOENT), 1);
    }

    // A level that exists but is not a directory is never taken for one: the level above, on every call.
    struct NotADirectory {
        const char* what;
        const char* file;    // made as a plain file under the home
        const char* answer;  // under the home
    };
    const NotADirectory cases[] = {
        {".config is a file", ".config", ""},
        {"qvvds is a file", ".config/qvvds", ".config/"},
    };
    for (const NotADirectory& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string home = scratch + "plain-" + std::to_string(&c - cases) + "/";
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        ASSERT_TRUE(std::string(c.file).find('/') == std::string::npos || mkdir((home + ".config").c_str(), 0700) == 0);
        qvtest::WriteFile(home + c.file, "not a directory");
        ProbeRun run = RunUserDirProbe(home, "", scratch);
        EXPECT_EQ(run.exitCode, 0);
        const std::string answer = home + c.answer;
        EXPECT_THAT(run.answers, testing::ElementsAre(answer, answer, answer));
        ExpectFailureLines(run.errors, CreateFailure(home + c.file, ENOTDIR), 3);
    }
}

TEST(Paths, PathText) {
    EXPECT_EQ(AddExtensionIfMissing("dir.old/file", ".json"), "dir.old/file");
    EXPECT_EQ(AddExtensionIfMissing("dir/file", ".json"), "dir/file.json");
    EXPECT_EQ(RemoveExtension("a/b.c/d"), "a/b");
    EXPECT_EQ(RemoveExtension("x.tar.gz"), "x.tar");
    EXPECT_EQ(RemoveExtension("plain"), "plain");

    TempDir dir;
    qvtest::ScopedCurrentDirectory cwd(dir.Path());
    std::string base = GetFullPath(".");
    EXPECT_EQ(base + "/", GetFullPath(dir.Path()));
    EXPECT_EQ(GetFullPath("a/./b/../c"), base + "/a/c");
    EXPECT_EQ(GetFullPath("a/"), base + "/a/");
    EXPECT_EQ(GetFullPath("/x/../y"), "/y");
    EXPECT_EQ(GetFullPath(""), "");
    EXPECT_EQ(GetRelativePath(base + "/a", base + "/a/b/c.txt"), "b/c.txt");
    EXPECT_EQ(GetRelativePath(base + "/a/x", base + "/a/b/c.txt"), "../b/c.txt");
    EXPECT_EQ(GetRelativePath("/", "/etc/hosts"), "etc/hosts");
}

TEST(Paths, FindInPathSearchesTheExecutableDirectoryThenPath) {
    TempDir dir;
    std::string tool = dir.Path() + "qvtool";
    qvtest::WriteFile(tool, "#!/bin/sh\n");
    chmod(tool.c_str(), 0700);
    qvtest::WriteFile(dir.Path() + "notexec", "x");
    std::string found;
    EXPECT_TRUE(FindFileInDirectories({"", "/nonexistent", dir.Path()}, "qvtool", true, found));
    EXPECT_EQ(found, tool);
    EXPECT_FALSE(FindFileInDirectories({dir.Path()}, "notexec", true, found));
    EXPECT_TRUE(FindFileInDirectories({dir.Path()}, "notexec", false, found));
    EXPECT_TRUE(FindFileInDirectories({}, tool, true, found));
    EXPECT_EQ(FindInPath("/no/such/tool"), "/no/such/tool");
    EXPECT_EQ(FindInPath("no-such-tool-anywhere"), "no-such-tool-anywhere");
    EXPECT_EQ(FindInPath("qv_utils_tests"), GetExecutablePath());  // the executable's directory first
    EXPECT_EQ(FindInPath("sh"), GetFullPath(FindInPath("sh")));
    EXPECT_TRUE(IsAbsolutePath(FindInPath("sh")));
}

// The search of a named tool reads PATH at each call and trusts only absolute entries: an empty or relative entry
// would mean a directory that depends on where the program was started.
TEST(Paths, FindExecutableOnSearchPathSkipsEmptyAndRelativeEntries) {
    TempDir work;
    TempDir first;
    TempDir second;
    for (const std::string& dir : {work.Path(), work.Path() + "rel/", second.Path()}) {
        mkdir(dir.c_str(), 0700);
        qvtest::WriteFile(dir + "qvtool", "#!/bin/sh\n");
        chmod((dir + "qvtool").c_str(), 0700);
    }
    mkdir((first.Path() + "qvtool").c_str(), 0700);  // a directory of that name is no hit
    qvtest::ScopedCurrentDirectory cwd(work.Path());
    qvtest::ScopedEnv path("PATH", std::string("::rel:.:") + first.Path() + ":" + second.Path());
    EXPECT_EQ(FindExecutableOnSearchPath("qvtool"), second.Path() + "qvtool");
    EXPECT_EQ(FindExecutableOnSearchPath("rel/qvtool"), "rel/qvtool") << "only plain names are searched";
    EXPECT_EQ(FindExecutableOnSearchPath("no-such-tool-anywhere"), "no-such-tool-anywhere");
    qvtest::ScopedEnv noPath("PATH", std::nullopt);
    EXPECT_EQ(FindExecutableOnSearchPath("qvtool"), "qvtool");
}

TEST(Paths, FileSystemQueriesAndChanges) {
    TempDir dir;
    std::string file = dir.Path() + "f.txt";
    qvtest::WriteFile(file, "one");
    EXPECT_TRUE(IsFile(file));
    EXPECT_FALSE(IsDirectory(file));
    EXPECT_TRUE(IsDirectory(dir.Path()));
    EXPECT_FALSE(IsFile(dir.Path() + "missing"));
    EXPECT_TRUE(CreateDirectoryIfMissing(dir.Path() + "d/"));
    EXPECT_TRUE(CreateDirectoryIfMissing(dir.Path() + "d"));
    EXPECT_TRUE(CreateDirectoryIfMissing(file));                   // something of that name exists
    EXPECT_FALSE(CreateDirectoryIfMissing(dir.Path() + "x/y/z"));  // one level only
    ASSERT_EQ(symlink(file.c_str(), (dir.Path() + "link").c_str()), 0);
    EXPECT_TRUE(IsSymbolicLink(dir.Path() + "link"));
    EXPECT_FALSE(IsSymbolicLink(file));

    // A rename never replaces an existing file.
    std::string other = dir.Path() + "g.txt";
    qvtest::WriteFile(other, "two");
    EXPECT_FALSE(RenameFile(file, other));
    EXPECT_EQ(qvtest::ReadFile(other), "two");
    EXPECT_TRUE(RenameFile(file, dir.Path() + "h.txt"));
    EXPECT_FALSE(IsFile(file));
    EXPECT_EQ(qvtest::ReadFile(dir.Path() + "h.txt"), "one");
    EXPECT_TRUE(RemoveFile(dir.Path() + "h.txt"));
    EXPECT_FALSE(RemoveFile(dir.Path() + "h.txt"));
}

TEST(Paths, RemoveDirectoryRecursive) {
    std::ostringstream errors;
    EXPECT_TRUE(RemoveDirectoryRecursive("/no/such/dir", errors));
    TempDir dir;
    std::string root = dir.Path() + "tree/";
    ASSERT_TRUE(CreateDirectoryIfMissing(root));
    ASSERT_TRUE(CreateDirectoryIfMissing(root + "sub"));
    qvtest::WriteFile(root + "a", "a");
    qvtest::WriteFile(root + "sub/b", "b");
    // A link to a directory outside the tree is removed, not followed.
    TempDir outside;
    qvtest::WriteFile(outside.Path() + "keep", "k");
    ASSERT_EQ(symlink(outside.Path().c_str(), (root + "outlink").c_str()), 0);
    EXPECT_TRUE(RemoveDirectoryRecursive(root, errors));
    EXPECT_EQ(errors.str(), "");
    EXPECT_FALSE(IsDirectory(root));
    EXPECT_TRUE(IsFile(outside.Path() + "keep"));
}

TEST(Paths, RemoveDirectoryRecursiveReportsWhatItCannotDelete) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root may delete in a read-only directory";
    TempDir dir;
    std::string root = dir.Path() + "tree/";
    ASSERT_TRUE(CreateDirectoryIfMissing(root));
    ASSERT_TRUE(CreateDirectoryIfMissing(root + "locked"));
    qvtest::WriteFile(root + "a", "a");
    qvtest::WriteFile(root + "locked/b", "b");
    chmod((root + "locked").c_str(), 0500);
    std::ostringstream errors;
    EXPECT_FALSE(RemoveDirectoryRecursive(root, errors));
    EXPECT_EQ(errors.str(), root + "locked/b (failed to remove)\n");
    EXPECT_FALSE(IsFile(root + "a"));
    EXPECT_TRUE(IsDirectory(root));
    chmod((root + "locked").c_str(), 0700);
}
