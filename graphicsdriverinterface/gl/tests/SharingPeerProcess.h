// The sharing peer (qv_gl_sharing_peer, tests/GLSharingPeer.cpp) as a child process, for the sharing tests and the
// sharing benchmark.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "graphicsdriverinterface/include/DriverInterface.h"

namespace qvtest {

// The peer's answers are its output lines that begin "result ". Killed (if still running) when it goes.
class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& arguments);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The next answer; "" once the output has ended.
    std::string Answer();
    // One line to its standard input; false when it cannot be written.
    bool Send(const std::string& line);
    void Kill();
    // The raw wait status.
    int Wait();

private:
    pid_t pid_ = -1;
    int output_ = -1;
    int input_ = -1;
    std::string buffered_;
};

// A shared surface as the peer's arguments: W H FORMAT LAYERS MEMORY SEMAPHORE SIZE.
std::vector<std::string> Describe(const std::shared_ptr<qv::graphics::DriverInterface::SurfaceResource>& surface);
std::vector<std::string> Arguments(std::initializer_list<std::vector<std::string>> parts);

}  // namespace qvtest
