// Runs a program the way it starts on a machine whose /dev/shm is full: in a mount namespace of its own, over a
// 64 KiB tmpfs on /dev/shm that is filled to the last byte. Creating a shared object there must fail cleanly
// instead of faulting at the first write.
//
//   std::string whyNot;
//   auto run = qvtest::RunWithFullSharedMemory({program, "--no-stdin"}, whyNot);
//   if (!run) GTEST_SKIP() << whyNot;
//   EXPECT_TRUE(WIFEXITED(run->status)) << run->output;
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvtest {

struct ProgramRun {
    int status = 0;      // the raw wait status
    std::string output;  // standard output and standard error together
};

// Nothing, with the reason, when such a namespace cannot be made here (not root, no unshare(1), no mount): the test
// then skips. The program gets this process's environment and at most timeoutSeconds to end.
std::optional<ProgramRun> RunWithFullSharedMemory(const std::vector<std::string>& command, std::string& whyNot,
                                                  int timeoutSeconds = 30);

}  // namespace qvtest
