// Helpers of the inter-process tests: a HOME per test, unique names, peer processes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qvtest {

int64_t NowMs();

// Points HOME at a fresh directory of this test. The per-user directory is computed once per process, so when an
// earlier test of the same process fixed it, HOME is set back to that directory: children must see the same one.
// Every directory lives under one temporary root that is removed, with this run's shared-memory objects, at exit.
class TestHome {
public:
    TestHome();
    const std::string& Path() const { return path; }  // without a trailing '/'
    // The per-user directory (with a trailing '/').
    std::string UserDirectory() const;

private:
    std::string path;
};

// A name no other test or run uses.
std::string UniqueName(const std::string& base);

// A helper process with a pipe to its standard input and one from its standard output (standard error is
// inherited). It gets this process's environment.
class Peer {
public:
    Peer(const std::string& program, const std::vector<std::string>& arguments);
    ~Peer();  // kills it if it still runs
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The time-outs are ceilings for a machine saturated by other work (a sanitized peer starts slowly there): the
    // end of the output ends a wait at once.
    static constexpr int kLineTimeoutMs = 60000;

    // The next line of its output without the line end; "" at the end of its output or after the time-out.
    std::string ReadLine(int timeoutMs = kLineTimeoutMs);
    // Reads lines until one equals the text; false at the end of the output or after the time-out.
    bool WaitForLine(const std::string& text, int timeoutMs = kLineTimeoutMs);
    void Send(const std::string& line);
    void CloseInput();
    void Kill(int signal);
    // The raw wait status.
    int Wait();
    int Pid() const { return pid; }

private:
    int pid = -1;
    int input = -1;
    int output = -1;
    bool reaped = false;
    bool ended = false;  // its output reached the end
    std::string buffered;
};

// The test programs built beside the tests.
std::string PeerProgram();
std::string ChildHelperProgram();
std::string RegistryToolProgram();

// A test with its own HOME.
class IpcTest : public ::testing::Test {
protected:
    TestHome home;
};

}  // namespace qvtest
