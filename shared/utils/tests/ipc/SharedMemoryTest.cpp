/*
 * Tests named shared memory blocks of two kinds, FILE and PAGEFILE, through the SharedMemory
 * interface, and checks the results against the file system. A typical test makes an object, which
 * maps nothing yet, then calls Create or Open to get hold of the block, Attach to get a view, and
 * Detach or Close to let go. Peer programs play the other process, and their output lines tell the
 * test when the block is ready. Refusals are checked twice, by return value and by counting log
 * messages. The tests share the per-user runtime directory, so block names come mostly from
 * UniqueName.
 */
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/magic.h>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "logging/testing/FullSharedMemory.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/TestEnvironment.h"
#include "shared/utils/NamedObject.h"
#include "shared/utils/OsUtils.h"
#include "shared/utils/Paths.h"
#include "shared/utils/SharedMemoryPosix.h"
#include "shared/utils/tests/ipc/IpcTestSupport.h"

namespace {

using qvtest::IpcTest;
using qvtest::LogCapture;
using qvtest::Peer;
using qvtest::PeerProgram;
using qvtest::UniqueName;

using SharedMemoryTest = IpcTest;

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool FileExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Follows links, and gives 0 for a missing file as well as an empty one, so only a nonzero
// expectation proves that the file is there.
uint64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The cast to a reference throws std::bad_cast if Make returned some other implementation, which
// fails the test instead of using a wrong pointer.
SharedMemoryPosix& AsPosix(SharedMemory& memory) {
    return dynamic_cast<SharedMemoryPosix&>(memory);
}

TEST_F(SharedMemoryTest, TypesAndNamesOfTheSystemObjects) {
    ASSERT_EQ(GetPageSize(), 4096u) << "the file names below assume 4096-byte pages";
    // This block is never created: type and paths can be asked for beforehand. A PAGEFILE block
    // has a shared object name and no file base path.
    auto pagefile = SharedMemory::Make("plain", 100, 0);
    EXPECT_EQ(pagefile->GetType(), SharedMemory::PAGEFILE);
    EXPECT_EQ(AsPosix(*pagefile).GetObjectPath(4096), qv::ipc::MakeSharedObjectName('s', "plain"));
    EXPECT_TRUE(AsPosix(*pagefile).GetFileBasePath().empty());

    const std::string directory = GetUserRuntimeDirectory();
    // Each of these sizes must end up as exactly one page: 0 still takes a page, and 4096 does not
    // spill into a second one.
    for (uint64_t size : {0ull, 1ull, 1024ull, 4096ull}) {
        SCOPED_TRACE(size);
        const std::string name = UniqueName("a/b");
        auto memory = SharedMemory::Make(name, size, SharedMemory::FILE);
        // The slash of "a/b" sits at index 1 of the name, and the file name must have an
        // underscore there, or the block would need a subdirectory. The allocated size is then
        // appended, giving a name that ends in "_4096".
        std::string fileName = name;
        fileName[1] = '_';
        EXPECT_EQ(AsPosix(*memory).GetFileBasePath(), directory + fileName);
        ASSERT_TRUE(memory->Create());
        EXPECT_EQ(memory->GetAllocatedSize(), 4096u);
        const std::string file = directory + fileName + "_4096";
        EXPECT_TRUE(FileExists(file));
        EXPECT_EQ(FileSize(file), 4096u);
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_NE(memory->Attach(SharedMemory::ReadWrite), nullptr);
        memory->Close();
        // Close resets the allocated size, although the requested size may have been 0 from the
        // start.
        EXPECT_EQ(memory->GetAllocatedSize(), 0u);
    }
}

// File-backed blocks live on tmpfs, in a directory of this user and this HOME that only the user may enter.
TEST_F(SharedMemoryTest, FileBlocksLiveInAPrivateRuntimeDirectoryOnTmpfs) {
    const std::string directory = GetUserRuntimeDirectory();
    EXPECT_EQ(directory, "/dev/shm/" + GetUserObjectTag() + "/");
    EXPECT_EQ(qv::ipc::MakeSharedObjectName('m', "x"), "/" + GetUserObjectTag() + ".m.x");
    // Starting without the directory makes the first pass test its creation, so 0700 is not
    // applied there. The later passes widen the existing directory to 0755 and 0777, and Create
    // has to bring it back to 0700.
    std::filesystem::remove_all(directory);
    for (mode_t widened : {0700, 0755, 0777}) {
        SCOPED_TRACE(widened);
        if (FileExists(directory)) {
            ASSERT_EQ(chmod(directory.c_str(), widened), 0);
        }
        auto memory = SharedMemory::Make(UniqueName("private"), 10, SharedMemory::FILE);
        ASSERT_TRUE(memory->Create());
        struct stat st;
        // With lstat, a symbolic link to a suitable directory would fail the S_ISDIR check below.
        ASSERT_EQ(lstat(directory.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
        struct statfs fs;
        ASSERT_EQ(statfs(directory.c_str(), &fs), 0);
        // The type of f_type differs between platforms, so the constant is cast to it to avoid a
        // comparison of mixed signedness.
        EXPECT_EQ(fs.f_type, static_cast<decltype(fs.f_type)>(TMPFS_MAGIC));
        EXPECT_TRUE(FileExists(AsPosix(*memory).GetObjectPath(4096)));
    }
}

TEST_F(SharedMemoryTest, ARuntimeDirectoryThatIsNotThisUsersOwnIsRefused) {
    const std::string directory = GetUserRuntimeDirectory();
    // The trailing slash has to go: a link or plain file can't be created under a path that ends
    // in one.
    const std::string entry = directory.substr(0, directory.size() - 1);
    qvtest::TempDir elsewhere;
    struct Case {
        const char* what;
        std::function<int()> make;
    };
    // Each entry returns 0 on success, as the system calls do, so a setup that failed is caught
    // before the refusal is tested.
    std::vector<Case> cases = {
        {"a symbolic link to a directory of ours", [&] { return symlink(elsewhere.Path().c_str(), entry.c_str()); }},
        {"a file", [&] { return std::ofstream(entry) << "x" ? 0 : -1; }},
    };
    if (geteuid() == 0) {  // only root can give a directory to another user
        cases.push_back({"another user's directory",
                         [&] { return mkdir(entry.c_str(), 0700) == 0 ? chown(entry.c_str(), 65534, 65534) : -1; }});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left. remove_all removes a symbolic link itself and
        // doesn't follow it, so the directory elsewhere survives.
        std::filesystem::remove_all(entry);
        ASSERT_EQ(c.make(), 0);
        const std::string name = UniqueName("refused");
        auto memory = SharedMemory::Make(name, 10, SharedMemory::FILE);
        LogCapture log(kLogLevelInfo);
        EXPECT_FALSE(memory->Create());
        EXPECT_FALSE(memory->Open());
        EXPECT_FALSE(memory->Delete());
        // One refusal for each of Create, Open and Delete makes three. The message about the
        // backing file below appears only twice over the same three calls.
        EXPECT_EQ(log.CountMentions("Refusing the per-user runtime directory " + directory + " ("), 3);
        EXPECT_EQ(log.CountMentions("Failed to create file for shared memory at path " + directory + name), 2);
        // Proves that nothing was created through the link before the refusal.
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere.Path()));
    }
    // The refused entry would otherwise stay in place and make FILE blocks fail in later tests.
    std::filesystem::remove_all(entry);
}

TEST_F(SharedMemoryTest, BytesWrittenByOneProcessAreReadByAnother) {
    for (int type : {SharedMemory::FILE, SharedMemory::PAGEFILE}) {
        SCOPED_TRACE(type);
        const std::string name = UniqueName("shared/block");
        // The writer must stay alive while this process opens the block, since a block without
        // holders does not exist. Waiting for its line ensures that the bytes are there before
        // they are read.
        Peer writer(PeerProgram(), {"shm-write", name, "1024", std::to_string(type), "written by the peer"});
        ASSERT_TRUE(writer.WaitForLine("written"));

        auto memory = SharedMemory::Make(name, 1024, type);
        ASSERT_TRUE(memory->Exists());
        ASSERT_TRUE(memory->Open());
        const char* view = static_cast<const char*>(memory->Attach(SharedMemory::Read));
        ASSERT_NE(view, nullptr);
        // The text is 19 characters long, so index 19 is the first byte after it and must be zero.
        EXPECT_EQ(std::string(view, 19), "written by the peer");
        EXPECT_EQ(view[19], '\0');
        memory->Detach();

        // And back: this process writes, a new peer reads.
        char* writable = static_cast<char*>(memory->Attach(SharedMemory::Write));
        ASSERT_NE(writable, nullptr);
        // Five bytes at offset 1000 end at 1005, which is the length the reader is asked for and
        // still within the 1024 of the block. No terminator is copied.
        std::memcpy(writable + 1000, "tail!", 5);
        memory->Detach();
        Peer reader(PeerProgram(), {"shm-read", name, "1024", std::to_string(type), "1005"});
        const std::string line = reader.ReadLine();
        ASSERT_EQ(line.size(), 1005u);
        EXPECT_EQ(line.substr(0, 19), "written by the peer");
        EXPECT_EQ(line.substr(1000), "tail!");
    }
}

TEST_F(SharedMemoryTest, ExistsFollowsHoldersAndFileContentOutlivesThem) {
    const std::string name = UniqueName("persist");
    auto memory = SharedMemory::Make(name, 1024, SharedMemory::FILE);
    EXPECT_FALSE(memory->Exists());
    ASSERT_TRUE(memory->Create());
    EXPECT_TRUE(memory->Exists());
    // Copies five bytes, the four letters and the terminator, so that the string comparison at the
    // end of the test is bounded.
    std::memcpy(memory->Attach(SharedMemory::Write), "kept", 5);
    EXPECT_TRUE(memory->Close());
    // A second Close has nothing left to release and reports that with false.
    EXPECT_FALSE(memory->Close());

    EXPECT_TRUE(FileExists(AsPosix(*memory).GetObjectPath(4096)));
    EXPECT_FALSE(memory->Exists()) << "a backing file without holders does not make the block exist";
    {
        LogCapture log(kLogLevelInfo);
        auto opener = SharedMemory::Make(name, 1024, SharedMemory::FILE);
        // Open only joins a block that has a holder; the leftover file is not enough.
        EXPECT_FALSE(opener->Open());
        EXPECT_EQ(log.CountMentions("Failed to open shared memory '" + name + "' ("), 1);
    }
    auto again = SharedMemory::Make(name, 1024, SharedMemory::FILE);
    // Create takes up the leftover file without clearing it, so a caller can't assume that a newly
    // created FILE block is zeroed.
    ASSERT_TRUE(again->Create());
    EXPECT_STREQ(static_cast<const char*>(again->Attach(SharedMemory::Read)), "kept");
}

TEST_F(SharedMemoryTest, PagefileContentIsGoneOnceNobodyHoldsIt) {
    const std::string name = UniqueName("volatile");
    {
        // Both objects live in this inner scope, so the closing brace releases the last holders
        // before the checks that follow.
        auto memory = SharedMemory::Make(name, 64, SharedMemory::PAGEFILE);
        ASSERT_TRUE(memory->Create());
        std::memcpy(memory->Attach(SharedMemory::Write), "gone soon", 10);
        auto second = SharedMemory::Make(name, 64, SharedMemory::PAGEFILE);
        ASSERT_TRUE(second->Open());
        EXPECT_STREQ(static_cast<const char*>(second->Attach(SharedMemory::Read)), "gone soon");
    }
    auto memory = SharedMemory::Make(name, 64, SharedMemory::PAGEFILE);
    EXPECT_FALSE(memory->Exists());
    ASSERT_TRUE(memory->Create());
    const char* view = static_cast<const char*>(memory->Attach(SharedMemory::Read));
    ASSERT_NE(view, nullptr);
    // All 64 bytes must be zero, which shows a fresh block and not the earlier one under the same
    // name.
    EXPECT_EQ(std::memcmp(view, std::string(64, '\0').data(), 64), 0);
}

TEST_F(SharedMemoryTest, AttachKeepsOrReplacesTheViewByAccess) {
    auto memory = SharedMemory::Make(UniqueName("views"), 100, SharedMemory::PAGEFILE);
    EXPECT_EQ(memory->Attach(SharedMemory::Read), nullptr) << "no mapping yet";
    ASSERT_TRUE(memory->Create());
    void* read = memory->Attach(SharedMemory::Read);
    ASSERT_NE(read, nullptr);
    // Asking again for the access already held returns the same pointer.
    EXPECT_EQ(memory->Attach(SharedMemory::Read), read);
    EXPECT_EQ(memory->GetAccess(), SharedMemory::Read);
    // A different access replaces the view without a Detach in between. The pointer from the Read
    // view is not used after this.
    void* write = memory->Attach(SharedMemory::Write);
    ASSERT_NE(write, nullptr);
    EXPECT_EQ(memory->GetAccess(), SharedMemory::Write);
    // Index 99 is the last byte of the 100 requested, and writing it shows that the new view
    // really is writable.
    static_cast<char*>(write)[99] = 'x';
    {
        LogCapture log(kLogLevelInfo);
        // A request for None leaves the current view alone, which is why the first Detach below
        // still has something to detach.
        EXPECT_EQ(memory->Attach(SharedMemory::None), nullptr);
        EXPECT_EQ(log.CountMentions("Passing Access==None to SharedMemory::Attach, returning nullptr"), 1);
    }
    EXPECT_TRUE(memory->Detach());
    EXPECT_FALSE(memory->Detach());
    EXPECT_FALSE(memory->IsAttached());
    EXPECT_EQ(memory->GetAccess(), SharedMemory::None);

    LogCapture log(kLogLevelInfo);
    // On an object that is already open, Create and Open both succeed and change nothing but the
    // log, hence two messages.
    EXPECT_TRUE(memory->Create());
    EXPECT_TRUE(memory->Open());
    EXPECT_EQ(log.CountMentions("shared memory '" + memory->GetName() + "' already open"), 2);
}

TEST_F(SharedMemoryTest, ResizeMakesANewFileOnlyForANewPageCount) {
    const std::string name = UniqueName("resize");
    auto memory = SharedMemory::Make(name, 1000, SharedMemory::FILE);
    SharedMemoryPosix& posix = AsPosix(*memory);
    {
        LogCapture log(kLogLevelInfo);
        EXPECT_FALSE(memory->Resize(2000));
        EXPECT_EQ(log.CountMentions("Couldn't resize shared memory because it doesn't exist"), 1);
    }
    ASSERT_TRUE(memory->Create());
    // 1000 and 4000 bytes both fit in one page, so the size changes while the allocation stays at
    // 4096.
    ASSERT_TRUE(memory->Resize(4000));
    EXPECT_EQ(memory->GetSize(), 4000u);
    EXPECT_EQ(memory->GetAllocatedSize(), 4096u);
    std::memcpy(static_cast<char*>(memory->Attach(SharedMemory::Write)) + 3990, "end", 4);
    {
        LogCapture log(kLogLevelInfo);
        // Resize refuses while a view is attached, so callers must Detach first.
        EXPECT_FALSE(memory->Resize(5000));
        EXPECT_EQ(log.CountMentions("Couldn't resize shared memory because it was already attached"), 1);
    }
    memory->Detach();

    // A holder of the old size keeps working on the old file.
    auto oldHolder = SharedMemory::Make(name, 4000, SharedMemory::FILE);
    ASSERT_TRUE(oldHolder->Open());
    // 5000 bytes need two pages, 8192 bytes. The size is part of the file name, so this moves the
    // object to a new file and leaves the 4096 one to its holder.
    ASSERT_TRUE(memory->Resize(5000));
    EXPECT_EQ(memory->GetAllocatedSize(), 8192u);
    EXPECT_TRUE(FileExists(posix.GetObjectPath(4096)));
    EXPECT_EQ(FileSize(posix.GetObjectPath(8192)), 8192u);
    EXPECT_STREQ(static_cast<const char*>(oldHolder->Attach(SharedMemory::Read)) + 3990, "end");
    EXPECT_NE(memory->Attach(SharedMemory::ReadWrite), nullptr);
    auto newHolder = SharedMemory::Make(name, 5000, SharedMemory::FILE);
    // The new holder finds the block because the resized object still holds the 8192 file.
    EXPECT_TRUE(newHolder->Exists());
    memory->Detach();

    auto pagefile = SharedMemory::Make(UniqueName("pageresize"), 100, SharedMemory::PAGEFILE);
    ASSERT_TRUE(pagefile->Create());
    // A PAGEFILE block can change size within its page, 100 to 4000, but the 5000 below would need
    // a second page and is refused.
    EXPECT_TRUE(pagefile->Resize(4000));
    LogCapture log(kLogLevelInfo);
    EXPECT_FALSE(pagefile->Resize(5000));
    EXPECT_EQ(log.CountMentions("Couldn't resize shared memory '" + pagefile->GetName() + "' of type PAGEFILE"), 1);
}

TEST_F(SharedMemoryTest, DeleteRemovesEverySizeOfTheBlockAndNothingElse) {
    const std::string name = UniqueName("del");
    const std::string directory = GetUserRuntimeDirectory();
    auto memory = SharedMemory::Make(name, 1024, SharedMemory::FILE);
    ASSERT_TRUE(memory->Create());
    ASSERT_TRUE(memory->Resize(5000));
    // Near misses for the pattern of name, underscore and digits: a word, digits followed by a
    // letter, the file of a block whose name merely starts the same, and no digits at all. A match
    // on the prefix alone would delete them.
    for (const std::string& other : {name + "_backup", name + "_12x", name + "2_4096", name + "_"}) {
        std::ofstream(directory + other) << "x";
    }
    // The object itself still holds the block here, so its own hold does not stop Delete. The 4096
    // file left behind by Resize must go too.
    ASSERT_TRUE(memory->Delete());
    EXPECT_FALSE(FileExists(directory + name + "_4096"));
    EXPECT_FALSE(FileExists(directory + name + "_8192"));
    for (const std::string& other : {name + "_backup", name + "_12x", name + "2_4096", name + "_"}) {
        EXPECT_TRUE(FileExists(directory + other)) << other;
    }
    // A PAGEFILE block has no backing file to remove, so Delete succeeds even though it was never
    // created.
    EXPECT_TRUE(SharedMemory::Make("pagefile", 10, SharedMemory::PAGEFILE)->Delete());
}

TEST_F(SharedMemoryTest, DeleteKeepsAFileThatAnotherProcessHolds) {
    const std::string name = UniqueName("busy");
    // The literal "1" is the block type and has to match SharedMemory::FILE, since the checks
    // below look for a backing file.
    Peer writer(PeerProgram(), {"shm-write", name, "1024", "1", "busy"});
    ASSERT_TRUE(writer.WaitForLine("written"));
    auto memory = SharedMemory::Make(name, 1024, SharedMemory::FILE);
    LogCapture log(kLogLevelInfo);
    EXPECT_FALSE(memory->Delete());
    EXPECT_EQ(log.CountMentions("Failed to delete shared memory file " + GetUserRuntimeDirectory() + name + "_4096 ("),
              1);
    EXPECT_TRUE(memory->Exists());
    // Closing its input lets the peer end, and Wait makes sure its hold is gone before Delete is
    // tried again.
    writer.CloseInput();
    writer.Wait();
    EXPECT_TRUE(memory->Delete());
    EXPECT_FALSE(FileExists(GetUserRuntimeDirectory() + name + "_4096"));
}

TEST_F(SharedMemoryTest, ABlockSmallerThanTheViewIsRefusedNotMapped) {
    // A PAGEFILE block made smaller than what a second object asks for.
    const std::string name = UniqueName("small");
    auto small = SharedMemory::Make(name, 100, SharedMemory::PAGEFILE);
    ASSERT_TRUE(small->Create());
    auto large = SharedMemory::Make(name, 10000, SharedMemory::PAGEFILE);
    {
        LogCapture log(kLogLevelInfo);
        // The block has one page of 4096 bytes, while 10000 bytes need three, 12288. Touching a
        // mapping beyond the end of the object would raise SIGBUS, so Open has to fail first.
        EXPECT_FALSE(large->Open());
        EXPECT_EQ(log.CountMentions("Failed to open shared memory '" + name + "'"), 1);
    }
    // Joining with Create grows it, and never shrinks it under the holders.
    ASSERT_TRUE(large->Create());
    char* view = static_cast<char*>(large->Attach(SharedMemory::Write));
    ASSERT_NE(view, nullptr);
    view[9999] = 'z';
    auto tiny = SharedMemory::Make(name, 10, SharedMemory::PAGEFILE);
    // If Create cut the block down to the page that 10 bytes need, reading index 9999 through the
    // older view would fault.
    ASSERT_TRUE(tiny->Create());
    EXPECT_EQ(view[9999], 'z');

    // A FILE block whose backing file someone cut short.
    const std::string fileName = UniqueName("cut");
    auto holder = SharedMemory::Make(fileName, 4000, SharedMemory::FILE);
    ASSERT_TRUE(holder->Create());
    // The file shrinks after Create succeeded, so Attach must check the size again: 100 bytes are
    // left where the view needs 4000.
    ASSERT_EQ(truncate(AsPosix(*holder).GetObjectPath(4096).c_str(), 100), 0);
    LogCapture log(kLogLevelInfo);
    EXPECT_EQ(holder->Attach(SharedMemory::Read), nullptr);
    EXPECT_EQ(log.CountMentions("Couldn't map shared memory of size 4000 '" + fileName + "'"), 1);
    auto opener = SharedMemory::Make(fileName, 4000, SharedMemory::FILE);
    EXPECT_FALSE(opener->Open());
}

TEST_F(SharedMemoryTest, UnsafeNamesAndLinksAreRefused) {
    // The explicit length of 3 keeps the embedded zero byte; without it the string would end after
    // "a".
    for (const std::string& bad : {std::string("."), std::string(".."), std::string("a\0b", 3), std::string()}) {
        for (int type : {SharedMemory::FILE, SharedMemory::PAGEFILE}) {
            LogCapture log(kLogLevelInfo);
            auto memory = SharedMemory::Make(bad, 10, type);
            EXPECT_FALSE(memory->Create());
            EXPECT_FALSE(memory->Open());
            EXPECT_FALSE(memory->Exists());
            EXPECT_FALSE(log.Messages().empty());
        }
    }
    {
        LogCapture log(kLogLevelInfo);
        EXPECT_FALSE(SharedMemory::Make("", 10, SharedMemory::FILE)->Exists());
        EXPECT_EQ(log.CountMentions("can't test existence of unnamed shared memory"), 1);
    }

    // A name with ../ stays inside the per-user runtime directory.
    const std::string climbing = "../" + UniqueName("escape");
    auto memory = SharedMemory::Make(climbing, 10, SharedMemory::FILE);
    ASSERT_TRUE(memory->Create());
    // The slash turns into an underscore, so "../" becomes ".._", an ordinary file name. substr(3)
    // drops the original "../" from the expected name.
    EXPECT_TRUE(FileExists(GetUserRuntimeDirectory() + ".._" + climbing.substr(3) + "_4096"));
    memory->Close();

    // A symbolic link in place of the backing file is not followed.
    const std::string linked = UniqueName("linked");
    const std::string target = GetUserDataDirectory() + "target";
    std::ofstream(target) << "untouched";
    // The link sits at the exact file name that a 10-byte block uses, its size rounded up to one
    // page.
    ASSERT_EQ(symlink(target.c_str(), (GetUserRuntimeDirectory() + linked + "_4096").c_str()), 0);
    LogCapture log(kLogLevelInfo);
    EXPECT_FALSE(SharedMemory::Make(linked, 10, SharedMemory::FILE)->Create());
    EXPECT_EQ(
        log.CountMentions("Failed to create file for shared memory at path " + GetUserRuntimeDirectory() + linked), 1);
    // "untouched" is 9 bytes long; following the link and sizing the file would have changed that.
    EXPECT_EQ(FileSize(target), 9u);
}

}  // namespace

namespace {

// With /dev/shm full, ftruncate still succeeds and the first write to the mapping would fault with SIGBUS: every
// shared object reserves its pages when it is made, so a full /dev/shm is an error the process reports and lives on.
TEST_F(SharedMemoryTest, FullSharedMemoryIsAnErrorNotASignal) {
    // Holds the arguments for the peer program and the text its output must contain when it fails.
    // The two shm-write cases cover a single page and a block of 2025 pages.
    struct Case {
        std::vector<std::string> arguments;
        const char* says;
    } cases[] = {
        {{"mutex-hold", UniqueName("full-mutex"), "create"}, "failed"},
        {{"shm-write", UniqueName("full-block"), "8", std::to_string(SharedMemory::PAGEFILE), "x"}, "create-failed"},
        {{"shm-write", UniqueName("full-frame"), "8294400", std::to_string(SharedMemory::PAGEFILE), "x"},
         "create-failed"},
    };
    for (const Case& entry : cases) {
        // The third argument is the size for shm-write, so the trace tells the small case from the
        // large one.
        SCOPED_TRACE(entry.arguments[0] + " " + entry.arguments[2]);
        std::vector<std::string> command{PeerProgram()};
        command.insert(command.end(), entry.arguments.begin(), entry.arguments.end());
        std::string whyNot;
        const std::optional<qvtest::ProgramRun> run = qvtest::RunWithFullSharedMemory(command, whyNot);
        // No result means that the full file system could not be set up, so the test is skipped
        // with the reason. The skip returns from the whole test, not just from this case.
        if (!run) {
            GTEST_SKIP() << whyNot;
        }
        // Must come before the exit status check, which means something only for a process that
        // exited by itself. A SIGBUS would show up here.
        ASSERT_TRUE(WIFEXITED(run->status)) << "ended by signal " << WTERMSIG(run->status) << ":\n" << run->output;
        EXPECT_EQ(WEXITSTATUS(run->status), 1) << run->output;
        EXPECT_NE(run->output.find(entry.says), std::string::npos) << run->output;
        // Ties the failure to the lack of space, since exit status 1 alone could have another
        // cause.
        EXPECT_NE(run->output.find("No space left on device"), std::string::npos) << run->output;
    }
}

}  // namespace
